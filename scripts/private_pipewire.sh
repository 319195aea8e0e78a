# Sourced by the scripts that need a PipeWire server: starts a session bus, pipewire (on its
# Dummy driver, the one it runs when there is no sound card) and wireplumber, in a runtime,
# config and state folder of their own, so that a user's session is never touched; waits until
# the server answers, and stops them on the way out. JACK programs reach it through pw-jack.
# Usage: start_private_pipewire
start_private_pipewire() {
    pipewire_home="$(mktemp -d -t keyglow-pipewire.XXXXXX)"
    export XDG_RUNTIME_DIR="$pipewire_home/runtime" XDG_CONFIG_HOME="$pipewire_home/config"
    export XDG_STATE_HOME="$pipewire_home/state"
    unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PIPEWIRE_CONFIG_DIR PIPEWIRE_PROPS
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    mkdir "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"
    trap stop_private_pipewire EXIT
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
    dbus-daemon --session --fork --address="$DBUS_SESSION_BUS_ADDRESS" \
        --print-pid=3 3>"$pipewire_home/dbus.pid"
    pipewire >"$pipewire_home/pipewire.log" 2>&1 &
    pipewire_pid=$!
    private_pipewire_wait pw-cli info 0
    wireplumber >"$pipewire_home/wireplumber.log" 2>&1 &
    wireplumber_pid=$!
    # The session manager is up once it has registered its client.
    private_pipewire_wait sh -c 'pw-cli ls Client | grep -q "application.name = \"WirePlumber\""'
}

# Runs the command until it succeeds, for 10 s at most, while the server lives.
private_pipewire_wait() {
    for _ in $(seq 100); do
        "$@" >/dev/null 2>&1 && return 0
        kill -0 "$pipewire_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$pipewire_home"/*.log >&2
    echo "private PipeWire: '$*' never succeeded" >&2
    exit 1
}

stop_private_pipewire() {
    local pid
    for pid in "${wireplumber_pid:-}" "${pipewire_pid:-}"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ -s "$pipewire_home/dbus.pid" ]; then
        kill "$(cat "$pipewire_home/dbus.pid")" 2>/dev/null || true
    fi
    rm -rf "$pipewire_home"
}
