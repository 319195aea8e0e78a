#!/usr/bin/env bash
# Runs the LV2 plug-in's tests: its Turtle through lilv and lv2_validate, the in-process lilv
# host, and jalv against a JACK server on the dummy driver, started here under a name of its own
# and always stopped on the way out. Usage: bash scripts/ci_lv2.sh [preset...]  (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)

export JACK_DEFAULT_SERVER="keyglow-lv2-$$"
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

for preset in "${presets[@]}"; do
    echo "=== LV2 tests, $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    # One at a time: each jalv is a JACK client of the same small server.
    ctest --preset "$preset" -L lv2 -j 1
done

# Installed, the bundle finds the runtime and the agent through its own run path.
echo "=== the installed bundle"
prefix="$(mktemp -d)"
trap 'stop_jackd; rm -rf "$prefix"' EXIT
cmake --install build/default --prefix "$prefix" >/dev/null
bundle="$(find "$prefix" -type d -name keyglow.lv2)"
[ -n "$bundle" ] || { echo "ci_lv2: no keyglow.lv2 installed" >&2; exit 1; }
[[ "$bundle" == "$prefix"/lib*/lv2/keyglow.lv2 ]] || { echo "ci_lv2: bundle at $bundle" >&2; exit 1; }
if env -u LD_LIBRARY_PATH ldd "$bundle/keyglow.so" | grep -q "not found"; then
    env -u LD_LIBRARY_PATH ldd "$bundle/keyglow.so" >&2
    echo "ci_lv2: the installed plug-in does not find its libraries" >&2
    exit 1
fi
[ "$(LV2_PATH="$(dirname "$bundle")" lv2ls)" = "urn:keyglow:lv2:keyglow" ] ||
    { echo "ci_lv2: lv2ls does not list the installed bundle" >&2; exit 1; }
echo "$bundle: lists, and its libraries resolve"
