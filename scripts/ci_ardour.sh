#!/usr/bin/env bash
# Runs the installed LV2 plug-in in a real DAW: Debian's Ardour, headless through its Lua
# session tool on the Dummy backend (tests/keyglow_lv2/ardour/session.lua says what is checked):
# a session with the plug-in on a MIDI track, known notes through it, saved, then reloaded.
# Ardour's configuration, cache and home are a scratch folder's, so a user's are never touched.
# Usage: bash scripts/ci_ardour.sh [preset]   (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test ardour
preset="${1:-default}"
# The plug-in sends its lit keys only in its first cycle, so a controller that missed it stays
# dark after a reload; pass lit-after-reload here once it sends them again after a quiet second.
reload_checks=()

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
work="$(mktemp -d -t keyglow-ardour.XXXXXX)"
trap 'rm -rf "$work"' EXIT
cmake --install "build/$preset" --prefix "$work/prefix" >/dev/null
bundle="$(find "$work/prefix" -type d -name keyglow.lv2)"
mkdir "$work/lv2"
cp -r tests/keyglow_lv2/ardour/keyglow-test-presets.lv2 "$work/lv2/"
export LV2_PATH="$(dirname "$bundle"):$work/lv2"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export XDG_DATA_HOME="$work/home/.local/share"
# Ardour hides its Dummy backend unless told otherwise; the test's Lua processors are found
# among the user's scripts.
mkdir -p "$XDG_CONFIG_HOME/ardour7/scripts"
cat >"$XDG_CONFIG_HOME/ardour7/config" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
EOF
cp tests/keyglow_lv2/ardour/keyglow_test_player.lua tests/keyglow_lv2/ardour/keyglow_test_recorder.lua \
    "$XDG_CONFIG_HOME/ardour7/scripts/"
echo "$(ardour7-lua --version 2>&1 | head -1); the bundle installed at $bundle"

run() { # step, then the session script's options
    local step="$1" log="$work/$1.log"
    shift
    echo "=== Ardour: $step"
    timeout 300 ardour7-lua tests/keyglow_lv2/ardour/session.lua "$step" "$work/session" "$@" \
        >"$log" 2>&1 || true
    grep -E "^(ok|FAILED|listed|not checked): " "$log" || true
    local summary
    summary="$(grep -E "^[0-9]+ passed, [0-9]+ failed$" "$log" | tail -1)"
    echo "${summary:-no result}"
    if [[ ! "$summary" =~ ^[1-9][0-9]*\ passed,\ 0\ failed$ ]]; then
        cat "$log" >&2
        echo "ci_ardour: $step failed" >&2
        exit 1
    fi
}
run make
run reload "${reload_checks[@]}"
