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

export JACK_DEFAULT_SERVER="keyglow-ci-$$"
export JACK_NO_AUDIO_RESERVATION=1
log="$(mktemp -t keyglow-jackd.XXXXXX)"
jackd -n "$JACK_DEFAULT_SERVER" -r -d dummy >"$log" 2>&1 &
jackd_pid=$!
stop_jackd() {
    kill "$jackd_pid" 2>/dev/null || true
    wait "$jackd_pid" 2>/dev/null || true
    rm -f "$log"
}
trap stop_jackd EXIT

for _ in $(seq 100); do
    jack_lsp >/dev/null 2>&1 && break
    kill -0 "$jackd_pid" 2>/dev/null || { cat "$log"; echo "jackd did not start" >&2; exit 1; }
    sleep 0.1
done
jack_lsp >/dev/null 2>&1 || { cat "$log"; echo "jackd did not answer" >&2; exit 1; }
echo "jackd $JACK_DEFAULT_SERVER: dummy driver, $(jack_bufsize 2>/dev/null | head -1) frames a period"

for preset in "${presets[@]}"; do
    echo "=== live tests, $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    # Few at a time: a non-realtime server on a small machine drops late cycles.
    ctest --preset "$preset" -L live -j 2
    echo "=== latency, $preset"
    # Outside ctest the sanitizer needs the test preset's options.
    if [ "$preset" = rtsan ]; then
        RTSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/rtsan.supp:external_symbolizer_path=/usr/lib/llvm-22/bin/llvm-symbolizer" \
            "build/$preset/tests/keyglow_live/keyglow_live_latency" 100
    else
        "build/$preset/tests/keyglow_live/keyglow_live_latency" 100
    fi
done
