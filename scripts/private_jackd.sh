# Sourced by the scripts that need a JACK server: starts jackd on the dummy driver under a name of
# its own (so a user's server is never touched), waits until it answers, and stops it on the way
# out. Usage: start_private_jackd NAME [jackd driver options...]
start_private_jackd() {
    local name="$1"
    shift
    export JACK_DEFAULT_SERVER="$name"
    export JACK_NO_AUDIO_RESERVATION=1
    jackd_log="$(mktemp -t keyglow-jackd.XXXXXX)"
    # jackd keeps eight places for servers in a table in /dev/shm; one that was killed keeps its
    # place, and eight such make every later jackd fail. With no jackd running, none is in use.
    if ! pgrep -x jackd >/dev/null 2>&1 && [ -w /dev/shm/jack-shm-registry ]; then
        rm -f /dev/shm/jack-shm-registry /dev/shm/jack-[0-9]*
    fi
    jackd -n "$JACK_DEFAULT_SERVER" -r -d dummy "$@" >"$jackd_log" 2>&1 &
    jackd_pid=$!
    trap stop_private_jackd EXIT
    for _ in $(seq 100); do
        jack_lsp >/dev/null 2>&1 && return 0
        kill -0 "$jackd_pid" 2>/dev/null || { cat "$jackd_log"; echo "jackd did not start" >&2; exit 1; }
        sleep 0.1
    done
    jack_lsp >/dev/null 2>&1 || { cat "$jackd_log"; echo "jackd did not answer" >&2; exit 1; }
}

stop_private_jackd() {
    kill "$jackd_pid" 2>/dev/null || true
    wait "$jackd_pid" 2>/dev/null || true
    rm -f "$jackd_log"
}
