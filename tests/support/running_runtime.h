#pragma once
// A runtime whose fast thread runs by itself beside the test's host threads, in real mode (the
// runtime's own timer thread) or in driven mode (a test thread standing for the host's real-time
// callback), and the value parameter that runs a suite in both:
//   class suite : public flowtest::real_and_driven_test {};
//   INSTANTIATE_TEST_SUITE_P(modes, suite, ::testing::ValuesIn(flowtest::running_modes),
//                            flowtest::mode_case_name);

#include "tavcross/tavc_thread_posix.h"
#include "tavw/tavw_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

namespace flowtest {

// Stands for a host's real-time callback: a test thread that ticks a driven runtime every cycle
// with the microseconds since it began, until stopped. Outside its ticks it allocates nothing and
// is not the fast thread, so counts of the fast thread's allocations see only the ticks.
class host_callback_t {
public:
    static constexpr uint64_t cycle_us = 100;

    explicit host_callback_t(tavw::runtime_t& rt)
        : thread_([this, &rt] {
              const uint64_t start = tavc::monotonic_us();
              while (!stop_.load(std::memory_order_acquire)) {
                  rt.tick(tavc::monotonic_us() - start);
                  tavc::sleep_us(cycle_us);
              }
          }) {}
    ~host_callback_t() { stop(); }

    // Returns once the last tick is over.
    void stop() {
        stop_.store(true, std::memory_order_release);
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A runtime of the given mode whose fast thread runs by itself. In driven mode a host callback
// ticks it while every agent made after it is destroyed, since their destructors make fast
// calls; it stops just before the runtime goes, as a host stops its callback before destroying
// the runtime.
struct running_runtime_t {
    explicit running_runtime_t(tavw::runtime_t::options_t o) : rt(std::move(o)) {
        if (rt.mode() == tavw::runtime_t::mode_t::driven)
            callback.emplace(rt);
    }
    tavw::runtime_t rt;
    std::optional<host_callback_t> callback;
};

struct mode_case_t {
    tavw::runtime_t::mode_t mode;
    const char* name;
};
inline void PrintTo(const mode_case_t& c, std::ostream* out) {
    *out << c.name;
}

inline constexpr mode_case_t running_modes[] = {{tavw::runtime_t::mode_t::real, "real"},
                                                {tavw::runtime_t::mode_t::driven, "driven"}};

inline std::string mode_case_name(const ::testing::TestParamInfo<mode_case_t>& info) {
    return info.param.name;
}

class real_and_driven_test : public ::testing::TestWithParam<mode_case_t> {
protected:
    tavw::runtime_t::mode_t mode() const { return GetParam().mode; }
};

} // namespace flowtest
