#!/usr/bin/env bash
# keyglow live on JACK at the physical limit: a private real-time server (jackd -R, dummy
# driver, 48 kHz) at each period size, the latency tool sending NOTES notes on and off one a
# cycle, idle and with the other cores loaded. For each: the share of replies in their note's
# cycle and within one, the frame latency, lost messages, and the server's xruns split into the
# driver's own late wake-ups and cycles a client did not finish (keyglow's named, still running
# or not yet woken).
# With --ceiling, a flood instead: at each period the player sends N messages every cycle, N
# raised in steps of 75,000 a second, each step for CYCLES cycles, until a step without a server
# xrun has a reply later than the next cycle or a message lost, or keyglow drops input; the
# highest step that passed is the end-to-end ceiling, and the first failure is named.
# Usage: bash scripts/bench_jack.sh [NOTES] [PERIOD...]   (default 10000; 32 64 128 256)
#        bash scripts/bench_jack.sh --ceiling [CYCLES] [PERIOD...]   (default 3000; 64 32)
set -euo pipefail
cd "$(dirname "$0")/.."
ceiling=false
if [ "${1:-}" = --ceiling ]; then
    ceiling=true
    shift
fi
notes="${1:-10000}"
$ceiling && cycles="${1:-3000}"
shift || true
periods=("$@")
if [ ${#periods[@]} -eq 0 ]; then
    if $ceiling; then periods=(64 32); else periods=(32 64 128 256); fi
fi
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

start_jackd() { # PERIOD
    jackd -n "$server" -R -d dummy -r 48000 -p "$1" > "$log" 2>&1 &
    jackd_pid=$!
    for _ in $(seq 100); do
        JACK_DEFAULT_SERVER="$server" jack_lsp > /dev/null 2>&1 && break
        sleep 0.1
    done
    # Real time is granted when the server's threads run SCHED_FIFO.
    rt="not granted"
    ps -L -o cls= -p "$jackd_pid" | grep -q FF && rt="granted"
}
stop_jackd() {
    kill "$jackd_pid"
    wait "$jackd_pid" 2> /dev/null || true
    jackd_pid=""
}

# one_run PERIOD [--direct]: --direct connects the player to the lights client without keyglow,
# the server's own losses and xruns on this machine.
one_run() {
    local period="$1" direct="${2:-}"
    start_jackd "$period"
    echo "--- $period frames, real-time scheduling $rt${direct:+, without keyglow}"
    local status=0
    JACK_DEFAULT_SERVER="$server" build/default/tests/keyglow_live/keyglow_live_latency "$notes" $direct || status=$?
    stop_jackd
    # At a late cycle the server names every client not finished: one still running had its
    # cycle's work outlast the deadline; one only triggered had not been woken yet.
    local driver running woken others
    driver=$(grep -c "JackTimedDriver::Process XRun" "$log" || true)
    running=$(grep -c -E "client = kgl-[0-9]+ was not finished, state = Running" "$log" || true)
    woken=$(grep -E "client = kgl-[0-9]+ was not finished" "$log" | grep -c -v "state = Running" || true)
    others=$(grep "was not finished" "$log" | grep -c -v -E "client = kgl-[0-9]+ was" || true)
    echo "  server xruns: driver woke late $driver; keyglow still running $running, not yet woken $woken; other clients unfinished $others (status $status)"
}

# ceiling PERIOD: the flood's steps at that period, on the server running. A run with a server
# xrun (on a shared machine, mostly clients the machine woke late, keyglow's among them) is
# taken again, up to three runs, and the step is judged on its first run without one; a step
# with an xrun in every run is shown and passed over, and two such steps in a row end the ramp.
# A step's xruns are read from the server's log since the step began.
ceiling() {
    # Steps of 75,000 messages a second.
    local period="$1" step=$(( $1 * 100 / 64 )) best=0 unjudged=0 per_cycle run out within lost xruns said unshown failure logged running
    for ((per_cycle = step; per_cycle <= 40 * step; per_cycle += step)); do
        for run in 1 2 3; do
            logged="$(wc -l < "$log")"
            out="$(JACK_DEFAULT_SERVER="$server" build/default/tests/keyglow_live/keyglow_live_latency \
                $((per_cycle * cycles / 2)) --per-cycle "$per_cycle" 2>&1)" || true
            within="$(echo "$out" | sed -n 's/.*within one cycle \([0-9.]*\) %.*/\1/p')"
            lost="$(echo "$out" | sed -n 's/.*, lost \([0-9]*\),.*/\1/p')"
            xruns="$(echo "$out" | sed -n 's/.*server xruns \([0-9]*\).*/\1/p')"
            running="$(tail -n +$((logged + 1)) "$log" | grep -c -E "client = kgl-[0-9]+ was not finished, state = Running" || true)"
            said="$(echo "$out" | grep "^keyglow: live: [0-9]* incoming messages" || true)"
            # The terminal's view of the matrices, not the replies: it may fall behind first.
            unshown="$(echo "$out" | grep -o "[0-9]* LED matrices were not shown" || true)"
            failure=""
            if [ -n "$said" ]; then
                failure="input dropped: $said"
            elif [ "${xruns:-1}" != 0 ]; then
                failure="xruns"
            elif [ "${lost:-1}" != 0 ]; then
                failure="${lost:-all} messages lost"
            elif [ "${within:-0}" != 100.00 ]; then
                failure="replies later than the next cycle (${within:-0} % within it)"
            fi
            echo "  $per_cycle a cycle ($((per_cycle * 48000 / period)) a second), run $run: $(echo "$out" | grep "same cycle" | sed 's/^ *//'), keyglow running at $running of them${unshown:+, $unshown}${failure:+ -> $failure}"
            [ "$failure" = xruns ] || break
        done
        if [ "$failure" = xruns ]; then
            # Two steps in a row with xruns in every run: the machine sets the limit here.
            if [ $((++unjudged)) = 2 ]; then
                echo "ceiling at $period frames: at least $best a cycle, $((best * 48000 / period)) messages a second; above it every run had server xruns"
                return
            fi
            continue
        fi
        unjudged=0
        if [ -n "$failure" ]; then
            echo "ceiling at $period frames: $best a cycle, $((best * 48000 / period)) messages a second; first failure: $failure"
            return
        fi
        best="$per_cycle"
    done
    echo "ceiling at $period frames: at least $best a cycle, $((best * 48000 / period)) messages a second"
}

if $ceiling; then
    echo "=== keyglow live on JACK, flooded ($cycles cycles a step)"
    for p in "${periods[@]}"; do
        start_jackd "$p"
        echo "--- $p frames, real-time scheduling $rt"
        # A fresh server's first seconds of clients have xruns of their own (its clients not yet
        # woken): a run without keyglow goes first.
        JACK_DEFAULT_SERVER="$server" build/default/tests/keyglow_live/keyglow_live_latency \
            $((cycles / 2)) --direct > /dev/null 2>&1 || true
        ceiling "$p"
        stop_jackd
    done
    exit 0
fi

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
