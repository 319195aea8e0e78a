#pragma once
// A strip receiver for the tests: a UDP socket on the loopback address, and decoders for DDP
// and E1.31 written from the protocols' documents, field by field, apart from the code that
// writes the packets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace striptest {

using bytes_t = std::vector<std::uint8_t>;

inline unsigned be16(const bytes_t& p, std::size_t at) {
    return unsigned(p[at]) << 8 | p[at + 1];
}

inline std::uint32_t be32(const bytes_t& p, std::size_t at) {
    return std::uint32_t(be16(p, at)) << 16 | be16(p, at + 2);
}

struct ddp_t {
    bool push = false;
    unsigned sequence = 0;
    std::uint32_t offset = 0;
    bytes_t data;
};

// Nothing if the packet is not DDP version 1 RGB 8-bit data for the default output.
inline std::optional<ddp_t> decode_ddp(const bytes_t& p) {
    if (p.size() < 10 || (p[0] & 0xc0) != 0x40 || p[2] != 0x0b || p[3] != 1)
        return std::nullopt;
    const unsigned length = be16(p, 8);
    if (p.size() != 10 + length)
        return std::nullopt;
    return ddp_t{(p[0] & 1) != 0, p[1] & 0x0fu, be32(p, 4), bytes_t(p.begin() + 10, p.end())};
}

struct e131_t {
    bytes_t cid;
    std::string source;
    unsigned priority = 0;
    unsigned sequence = 0;
    unsigned options = 0;
    unsigned universe = 0;
    bytes_t slots; // after the start code
};

// Nothing if any layer's fixed fields or lengths are wrong.
inline std::optional<e131_t> decode_e131(const bytes_t& p) {
    static const std::uint8_t acn[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
    if (p.size() < 126 || be16(p, 0) != 0x10 || be16(p, 2) != 0 ||
        !std::equal(acn, acn + 12, p.begin() + 4))
        return std::nullopt;
    const auto flags_length_ok = [&](std::size_t at) {
        return (be16(p, at) & 0xf000) == 0x7000 && (be16(p, at) & 0x0fff) == p.size() - at;
    };
    if (!flags_length_ok(16) || be32(p, 18) != 4 || !flags_length_ok(38) || be32(p, 40) != 2 ||
        !flags_length_ok(115) || p[117] != 2 || p[118] != 0xa1 || be16(p, 119) != 0 ||
        be16(p, 121) != 1 || be16(p, 123) != p.size() - 125 || p[125] != 0 || p[107] != 0)
        return std::nullopt;
    e131_t out;
    out.cid.assign(p.begin() + 22, p.begin() + 38);
    out.source = std::string(reinterpret_cast<const char*>(p.data() + 44));
    out.priority = p[108];
    out.sequence = p[111];
    out.options = p[112];
    out.universe = be16(p, 113);
    out.slots.assign(p.begin() + 126, p.end());
    return out;
}

class udp_receiver_t {
public:
    // An ephemeral port on 127.0.0.1.
    udp_receiver_t() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~udp_receiver_t() { ::close(fd_); }
    udp_receiver_t(const udp_receiver_t&) = delete;
    udp_receiver_t& operator=(const udp_receiver_t&) = delete;

    unsigned port() const { return port_; }

    // The next packet, or nothing after timeout.
    std::optional<bytes_t> next(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout.count())) <= 0)
            return std::nullopt;
        bytes_t buffer(2048);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0)
            return std::nullopt;
        buffer.resize(std::size_t(n));
        return buffer;
    }

    // Every packet until none has come for quiet, or until limit has passed.
    std::vector<bytes_t> drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        std::vector<bytes_t> out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
            if (auto p = next(quiet))
                out.push_back(std::move(*p));
            else
                break;
        return out;
    }

private:
    int fd_ = -1;
    unsigned port_ = 0;
};

// Whole DDP frames: the data of the packets up to one with push, put at their offsets.
inline std::vector<bytes_t> ddp_frames(const std::vector<bytes_t>& packets) {
    std::vector<bytes_t> frames;
    bytes_t frame;
    for (const bytes_t& raw : packets) {
        const auto p = decode_ddp(raw);
        if (!p)
            continue;
        if (frame.size() < p->offset + p->data.size())
            frame.resize(p->offset + p->data.size());
        std::copy(p->data.begin(), p->data.end(), frame.begin() + p->offset);
        if (p->push) {
            frames.push_back(frame);
            frame.clear();
        }
    }
    return frames;
}

} // namespace striptest
