#!/usr/bin/env bash
# keyglow live on JACK at the physical limit: a private real-time server (jackd -R, dummy
# driver, 48 kHz) at each period size, the latency tool sending NOTES notes on and off one a
# cycle, idle and with the other cores loaded. For each: the share of replies in their note's
# cycle and within one, the frame latency, lost messages, and the server's xruns split into the
# driver's own late wake-ups and cycles a client did not finish (keyglow's named, still running
# or not yet woken).
# Usage: bash scripts/bench_jack.sh [NOTES] [PERIOD...]   (default 10000; 32 64 128 256)
set -euo pipefail
cd "$(dirname "$0")/.."
notes="${1:-10000}"
shift || true
periods=("$@")
[ ${#periods[@]} -gt 0 ] || periods=(32 64 128 256)
cmake --preset default > /dev/null
cmake --build --preset default --target keyglow keyglow_live_latency > /dev/null

export JACK_NO_AUDIO_RESERVATION=1
server="kgbench-$$"
log="$(mktemp -t keyglow-bench-jackd.XXXXXX)"
jackd_pid=""
stress=""
cleanup() {
    [ -z "$jackd_pid" ] || { kill "$jackd_pid" 2> /dev/null || true; wait "$jackd_pid" 2> /dev/null || true; }
    [ -z "$stress" ] || { kill "$stress" 2> /dev/null || true; wait "$stress" 2> /dev/null || true; }
    rm -f "$log"
}
trap cleanup EXIT

# one_run PERIOD [--direct]: --direct connects the player to the lights client without keyglow,
# the server's own losses and xruns on this machine.
one_run() {
    local period="$1" direct="${2:-}"
    jackd -n "$server" -R -d dummy -r 48000 -p "$period" > "$log" 2>&1 &
    jackd_pid=$!
    for _ in $(seq 100); do
        JACK_DEFAULT_SERVER="$server" jack_lsp > /dev/null 2>&1 && break
        sleep 0.1
    done
    # Real time is granted when the server's threads run SCHED_FIFO.
    local rt="not granted"
    ps -L -o cls= -p "$jackd_pid" | grep -q FF && rt="granted"
    echo "--- $period frames, real-time scheduling $rt${direct:+, without keyglow}"
    local status=0
    JACK_DEFAULT_SERVER="$server" build/default/tests/keyglow_live/keyglow_live_latency "$notes" $direct || status=$?
    kill "$jackd_pid"
    wait "$jackd_pid" 2> /dev/null || true
    jackd_pid=""
    # At a late cycle the server names every client not finished: one still running had its
    # cycle's work outlast the deadline; one only triggered had not been woken yet.
    local driver running woken others
    driver=$(grep -c "JackTimedDriver::Process XRun" "$log" || true)
    running=$(grep -c -E "client = kgl-[0-9]+ was not finished, state = Running" "$log" || true)
    woken=$(grep -E "client = kgl-[0-9]+ was not finished" "$log" | grep -c -v "state = Running" || true)
    others=$(grep "was not finished" "$log" | grep -c -v -E "client = kgl-[0-9]+ was" || true)
    echo "  server xruns: driver woke late $driver; keyglow still running $running, not yet woken $woken; other clients unfinished $others (status $status)"
}

echo "=== keyglow live on JACK, idle ($notes notes on and off a period size)"
for p in "${periods[@]}"; do one_run "$p"; one_run "$p" --direct; done
if ! command -v stress-ng > /dev/null; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq stress-ng
fi
echo "=== keyglow live on JACK, other cores loaded (stress-ng --cpu $(( $(nproc) - 1 )))"
stress-ng --cpu "$(( $(nproc) - 1 ))" --timeout 3600s --quiet &
stress=$!
sleep 1
for p in "${periods[@]}"; do one_run "$p"; one_run "$p" --direct; done
