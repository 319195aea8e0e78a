// Allocates inside a real-time section from a function that the suppressions file names. The
// run survives only if the sanitizer can turn addresses into names; with bare addresses no
// suppression matches and every allowed site of the design would fail its test instead.
#include "tavcross/tavc_realtime.h"

#include <cstdio>
#include <memory>

[[gnu::noinline]] int rtsan_symbolizer_probe_site() {
    auto block = std::make_unique<volatile int>(42);
    return *block;
}

int main() {
    int value = 0;
    {
        tavc::realtime_scope_t realtime;
        value = rtsan_symbolizer_probe_site();
    }
    std::printf("symbolized: %d\n", value);
    return value == 42 ? 0 : 1;
}
