#!/usr/bin/env bash
# Runs the live MIDI tests against a JACK server on the dummy driver, started here and always
# stopped on the way out. The server has a name of its own, so a user's server is never touched.
# Usage: bash scripts/ci_live.sh [preset...]   (default: default; rtsan runs the process callback
# under RealtimeSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)

source scripts/private_jackd.sh
start_private_jackd "keyglow-ci-$$"
echo "jackd $JACK_DEFAULT_SERVER: dummy driver, $(jack_bufsize 2>/dev/null | head -1) frames a period"

for preset in "${presets[@]}"; do
    echo "=== live tests, $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    # Few at a time: a non-realtime server on a small machine drops late cycles.
    ctest --preset "$preset" -L '^live$' -j 2
    echo "=== latency, $preset"
    # Outside ctest the sanitizer needs the test preset's options.
    if [ "$preset" = rtsan ]; then
        RTSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/rtsan.supp:external_symbolizer_path=/usr/lib/llvm-22/bin/llvm-symbolizer" \
            "build/$preset/tests/keyglow_live/keyglow_live_latency" 100
    else
        "build/$preset/tests/keyglow_live/keyglow_live_latency" 100
    fi
done
