#!/usr/bin/env bash
# Runs every live MIDI test and the latency check against PipeWire's JACK support, as a desktop
# that has PipeWire instead of jackd runs keyglow live: a private PipeWire on its Dummy driver
# (scripts/private_pipewire.sh), every JACK client under pw-jack at a quantum of 64 frames.
# The latency check must have no message lost and 99.9 % of the replies in the note's cycle or
# the next. Usage: bash scripts/ci_pipewire.sh [preset...]   (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test pipewire
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)
quantum=64
# PipeWire's libjack keeps what it allocated for a client's life until the process ends; the
# leak check of the asan build leaves those frames out, and only those.
export LSAN_OPTIONS="suppressions=$PWD/tests/keyglow_live/pipewire.lsan.supp:print_suppressions=0"

source scripts/private_pipewire.sh
start_private_pipewire
echo "PipeWire $(pipewire --version | sed -n "s/.*libpipewire \([0-9.]*\).*/\1/p" | head -1): Dummy driver," \
    "$(pw-jack -p "$quantum" jack_bufsize 2>/dev/null | head -1)"

for preset in "${presets[@]}"; do
    echo "=== live tests on PipeWire's JACK, $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    pw-jack -p "$quantum" ctest --preset "$preset" -L '^live$' -j 2

    echo "=== latency on PipeWire's JACK, $preset"
    latency="build/$preset/tests/keyglow_live/keyglow_live_latency"
    run_latency() {
        if [ "$preset" = rtsan ]; then
            RTSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/rtsan.supp:external_symbolizer_path=/usr/lib/llvm-22/bin/llvm-symbolizer" \
                pw-jack -p "$quantum" "$latency" "$@"
        else
            pw-jack -p "$quantum" "$latency" "$@"
        fi
    }
    echo "--- the server alone, for comparison"
    run_latency 1000 --direct | sed -n 1,2p || true
    # PipeWire runs a cycle without a client that the machine woke late, where jackd waits, so
    # a busy machine loses a message now and then even with no keyglow in the path (above;
    # pw-profiler here shows wake-ups up to 3 ms late, and keyglow's callback under 0.1 ms):
    # a run is taken again, up to five runs, before the check fails.
    passed=false
    for attempt in 1 2 3 4 5; do
        echo "--- keyglow live, run $attempt"
        out="$(run_latency 1000)" || true
        echo "$out"
        read -r period within lost < <(echo "$out" | sed -n \
            -e 's/^period \([0-9]*\) frames.*/\1/p' \
            -e 's/.*within one cycle \([0-9.]*\) %, lost \([0-9]*\),.*/\1 \2/p' | paste -sd ' ') || true
        if [ "${period:-}" != "$quantum" ]; then
            echo "ci_pipewire: the server ran at ${period:-no} frames a cycle, not $quantum" >&2
            exit 1
        fi
        if [ "${lost:-1}" = 0 ] && awk -v w="${within:-0}" 'BEGIN { exit !(w >= 99.9) }'; then
            passed=true
            break
        fi
    done
    if ! $passed; then
        echo "--- the server alone, again"
        direct="$(run_latency 1000 --direct | sed -n 1,2p)" || true
        echo "$direct"
        direct_lost="$(echo "$direct" | sed -n 's/.*, lost \([0-9]*\),.*/\1/p')"
        # Messages the server loses with no keyglow in the path are the machine's, not ours.
        if [ "${direct_lost:-0}" != 0 ]; then
            echo "ci_pipewire: the server alone lost $direct_lost too: this machine wakes clients late; not counted against keyglow" >&2
        else
            echo "ci_pipewire: $latency: lost messages, or under 99.9 % within one cycle, in every run" >&2
            exit 1
        fi
    fi
done
