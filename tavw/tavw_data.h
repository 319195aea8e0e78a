#pragma once
// Data values of the dataflow runtime.
//   data_base_t     read access shared by both kinds of value: kind, time, blob bytes, path
//   data_t          a value with an atomic count: may be shared between threads (any thread)
//   data_nb_t       a value with a plain count, never shared across threads (fast thread)
//   makeblob_nb_ex  a new blob of a given length whose bytes the caller fills (fast thread)
//   makeblob_ex     the same for a data_t (any thread)
//   makeblob_nb     a new blob holding a copy of some bytes (fast thread)
//   makepath        a path value from its dotted form such as "1.2" (any thread)
//   makenull        a value that carries only a time (any thread)
//   makenull_nb     the same for a data_nb_t (fast thread)
// Values are immutable once made; copying a handle adds one to the count. Converting between
// the two kinds copies the value, so that a plain count is never touched by two threads. The
// makers are TAVC_REALTIME: a value is one block of non-blocking memory.

#include "../tavcross/tavc_fastalloc.h"
#include "../tavcross/tavc_realtime.h"
#include "../tavcross/tavc_ref.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tavw {

enum class kind_t : uint8_t { null = 0, blob = 1, path = 2 };

// The shared representation of one value; its bytes follow it in the same block. It belongs where
// the handles that hold it do: an atomic one to any thread, a plain one to the fast thread.
struct datarep_t {
    int32_t count;
    bool atomic;
    kind_t kind;
    uint32_t length; // bytes of a blob, components of a path
    uint64_t time;
    // The payload, after the header. Any thread if atomic, else fast thread.
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(this + 1); }

    // A new representation holding the count 1, with room for payload bytes. Any thread.
    static datarep_t* make(bool atomic, kind_t kind, uint64_t time, uint32_t length,
                           size_t payload) TAVC_REALTIME;
    // Adds one to the count / drops one, freeing the block with the last. Any thread if atomic,
    // else fast thread.
    void incref() {
        if (atomic)
            __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED);
        else
            ++count;
    }
    void decref() {
        bool last = atomic ? __atomic_sub_fetch(&count, 1, __ATOMIC_ACQ_REL) == 0 : --count == 0;
        if (last)
            tavc::nb_free(this);
    }
};

// Reading never touches the count: a data_t may be read on any thread, a data_nb_t only where it
// lives, on the fast thread.
class data_base_t {
public:
    // Whether the handle holds a value, and of which kind. Any thread for a data_t, fast thread
    // for a data_nb_t.
    bool isvalid() const { return rep_ != nullptr; }
    bool is_null() const { return rep_ && rep_->kind == kind_t::null; }
    bool is_blob() const { return rep_ && rep_->kind == kind_t::blob; }
    bool is_path() const { return rep_ && rep_->kind == kind_t::path; }
    // 64-bit time of the value; 0 for an empty handle. Any thread for a data_t, fast thread for a
    // data_nb_t.
    unsigned long long time() const { return rep_ ? rep_->time : 0; }

    // Blob bytes, aborting when the value is not a blob; their number, 0 for any other value. Any
    // thread for a data_t, fast thread for a data_nb_t.
    const unsigned char* as_blob() const;
    unsigned as_bloblen() const;

    // Path components; a path "1.2" has the components 1 and 2. The dotted form is a new string,
    // so not for real-time code. Any thread for a data_t, fast thread for a data_nb_t.
    unsigned as_pathlen() const { return is_path() ? rep_->length : 0; }
    unsigned as_pathcomp(unsigned i) const;
    std::string as_pathstr() const;

    // Orders values: kind, then contents; with ignore_time false, then time. Negative, 0, positive.
    // Any thread for a data_t, fast thread for a data_nb_t.
    int compare(const data_base_t& other, bool ignore_time) const;
    bool operator==(const data_base_t& o) const { return compare(o, true) == 0; }

protected:
    data_base_t() = default;
    explicit data_base_t(datarep_t* rep) : rep_(rep) {}
    datarep_t* rep_ = nullptr;
};

// A handle: data_t (Atomic) or data_nb_t.
template <bool Atomic> class data_handle_t : public data_base_t {
public:
    // An empty handle. Any thread.
    data_handle_t() = default;
    // Takes over the creator's count of a new representation. Any thread for a data_t, fast
    // thread for a data_nb_t.
    static data_handle_t from_given(datarep_t* rep) {
        data_handle_t d;
        d.rep_ = rep;
        return d;
    }
    // Copying adds one to the count, moving takes it over. Any thread for a data_t, fast thread
    // for a data_nb_t.
    data_handle_t(const data_handle_t& o) : data_base_t(o.rep_) {
        if (rep_)
            rep_->incref();
    }
    data_handle_t(data_handle_t&& o) noexcept : data_base_t(std::exchange(o.rep_, nullptr)) {}
    // Copies a value of the other kind into a representation of this kind. Fast thread.
    explicit data_handle_t(const data_handle_t<!Atomic>& o) : data_base_t(copy_rep(o)) {}
    // Destroying, assigning and clearing drop the count this handle held, the last one freeing the
    // value; swap exchanges two handles. Any thread for a data_t, fast thread for a data_nb_t.
    ~data_handle_t() { clear(); }
    data_handle_t& operator=(const data_handle_t& o) {
        data_handle_t(o).swap(*this);
        return *this;
    }
    data_handle_t& operator=(data_handle_t&& o) noexcept {
        data_handle_t(std::move(o)).swap(*this);
        return *this;
    }
    void swap(data_handle_t& o) noexcept { std::swap(rep_, o.rep_); }
    void clear() {
        if (datarep_t* r = std::exchange(rep_, nullptr))
            r->decref();
    }
    // Orders by compare, ignoring time, as ordered containers of values need. Any thread for a
    // data_t, fast thread for a data_nb_t.
    bool operator<(const data_handle_t& o) const { return compare(o, true) < 0; }

private:
    static datarep_t* copy_rep(const data_base_t& o);
};

using data_t = data_handle_t<true>;
using data_nb_t = data_handle_t<false>;

// A new blob of length bytes, left for the caller to fill through *bytes; the size picks the pool,
// not cls. Fast thread.
data_nb_t makeblob_nb_ex(unsigned cls, unsigned long long time, unsigned length,
                         unsigned char** bytes) TAVC_REALTIME;
// The same for a data_t. Any thread.
data_t makeblob_ex(unsigned cls, unsigned long long time, unsigned length,
                   unsigned char** bytes) TAVC_REALTIME;
// A new blob holding a copy of length bytes. Fast thread.
data_nb_t makeblob_nb(unsigned long long time, const void* bytes, unsigned length) TAVC_REALTIME;
// A path holds at most max_path_parts parts, each 0..4294967295.
inline constexpr unsigned max_path_parts = 64;
// A path value from its dotted form such as "1.2"; an empty handle if malformed or longer than
// max_path_parts components. Any thread.
data_t makepath(const char* dotted) TAVC_REALTIME;
// A value that carries only a time. Any thread.
data_t makenull(unsigned long long time) TAVC_REALTIME;
// The same for a data_nb_t. Fast thread.
data_nb_t makenull_nb(unsigned long long time) TAVC_REALTIME;

} // namespace tavw

// ---------------------------------------------------------------------------------------------
// Inline details.
//
// A value's representation lives in one block of non-blocking memory (class 2): the header
// above, then the payload. A blob's payload is its bytes; a path's payload is its components as
// 32-bit numbers. The header's count is plain or atomic depending on the handle kind that made
// it, and a handle of the other kind never shares it.

namespace tavw {

template <bool Atomic> datarep_t* data_handle_t<Atomic>::copy_rep(const data_base_t& o) {
    if (!o.isvalid())
        return nullptr;
    kind_t k = o.is_blob() ? kind_t::blob : o.is_path() ? kind_t::path : kind_t::null;
    uint32_t len = k == kind_t::blob ? o.as_bloblen() : o.as_pathlen();
    size_t payload = k == kind_t::blob ? len : size_t(len) * 4;
    datarep_t* rep = datarep_t::make(Atomic, k, o.time(), len, payload);
    if (k == kind_t::blob) {
        const unsigned char* src = o.as_blob();
        for (uint32_t i = 0; i < len; ++i)
            rep->bytes()[i] = src[i];
    } else if (k == kind_t::path) {
        auto* dst = reinterpret_cast<uint32_t*>(rep->bytes());
        for (uint32_t i = 0; i < len; ++i)
            dst[i] = o.as_pathcomp(i);
    }
    return rep;
}

inline unsigned data_base_t::as_bloblen() const {
    return is_blob() ? rep_->length : 0;
}

inline unsigned data_base_t::as_pathcomp(unsigned i) const {
    return i < as_pathlen() ? reinterpret_cast<const uint32_t*>(rep_->bytes())[i] : 0;
}

inline std::string data_base_t::as_pathstr() const {
    std::string out;
    for (unsigned i = 0; i < as_pathlen(); ++i) {
        if (i)
            out += '.';
        out += std::to_string(as_pathcomp(i));
    }
    return out;
}

// Paths order component by component, numerically, and a path before its extensions ("1" before
// "1.2" before "2"); blobs order by their bytes, then by length; an empty handle comes first.
inline int data_base_t::compare(const data_base_t& other, bool ignore_time) const {
    if (!rep_ || !other.rep_)
        return int(rep_ != nullptr) - int(other.rep_ != nullptr);
    if (rep_->kind != other.rep_->kind)
        return rep_->kind < other.rep_->kind ? -1 : 1;
    int result = 0;
    if (rep_->kind == kind_t::path) {
        unsigned n = rep_->length < other.rep_->length ? rep_->length : other.rep_->length;
        for (unsigned i = 0; i < n && result == 0; ++i) {
            unsigned a = as_pathcomp(i), b = other.as_pathcomp(i);
            result = a < b ? -1 : a > b ? 1 : 0;
        }
    } else if (rep_->kind == kind_t::blob) {
        unsigned n = rep_->length < other.rep_->length ? rep_->length : other.rep_->length;
        for (unsigned i = 0; i < n && result == 0; ++i) {
            unsigned char a = rep_->bytes()[i], b = other.rep_->bytes()[i];
            result = a < b ? -1 : a > b ? 1 : 0;
        }
    }
    if (result == 0 && rep_->length != other.rep_->length)
        result = rep_->length < other.rep_->length ? -1 : 1;
    if (result == 0 && !ignore_time && rep_->time != other.rep_->time)
        result = rep_->time < other.rep_->time ? -1 : 1;
    return result;
}

// clang-format off
inline data_nb_t makenull_nb(unsigned long long time) TAVC_REALTIME { return data_nb_t::from_given(datarep_t::make(false, kind_t::null, time, 0, 0)); }
inline data_t makenull(unsigned long long time) TAVC_REALTIME { return data_t::from_given(datarep_t::make(true, kind_t::null, time, 0, 0)); }
// clang-format on

// Copies length bytes into a new fast-thread blob.
inline data_nb_t makeblob_nb(unsigned long long time, const void* bytes,
                             unsigned length) TAVC_REALTIME {
    unsigned char* dst = nullptr;
    data_nb_t blob = makeblob_nb_ex(2, time, length, &dst);
    const auto* src = static_cast<const unsigned char*>(bytes);
    for (unsigned i = 0; i < length; ++i)
        dst[i] = src[i];
    return blob;
}

// The abort below names this header and its line, and tests check the text: keep the check on
// the line it reports.
inline const unsigned char* data_base_t::as_blob() const {
    // clang-format off
    if (!is_blob()) tavc::maybe_abort("assertion failure: is_blob()", "./tavw/tavw_data.h", 220);
    // clang-format on
    return rep_->bytes();
}

} // namespace tavw
