#!/usr/bin/env bash
# Runs the LV2 plug-in's tests: its Turtle through lilv and lv2_validate, the in-process lilv
# host, and jalv against a JACK server on the dummy driver, started here under a name of its own
# and always stopped on the way out. Usage: bash scripts/ci_lv2.sh [preset...]  (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)

source scripts/private_jackd.sh
start_private_jackd "keyglow-lv2-$$"

for preset in "${presets[@]}"; do
    echo "=== LV2 tests, $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    # One at a time: each jalv is a JACK client of the same small server.
    ctest --preset "$preset" -L '^lv2$' -j 1
done

# Installed, the bundle needs nothing beside it: copied alone into an empty folder it loads and
# lights a key in a host of lilv alone.
echo "=== the installed bundle"
prefix="$(mktemp -d)"
trap 'stop_private_jackd; rm -rf "$prefix"' EXIT
cmake --install build/default --prefix "$prefix" >/dev/null
bundle="$(find "$prefix" -type d -name keyglow.lv2)"
[ -n "$bundle" ] || { echo "ci_lv2: no keyglow.lv2 installed" >&2; exit 1; }
[[ "$bundle" == "$prefix"/lib*/lv2/keyglow.lv2 ]] || { echo "ci_lv2: bundle at $bundle" >&2; exit 1; }
if env -u LD_LIBRARY_PATH ldd "$bundle/keyglow.so" | grep -q "not found"; then
    env -u LD_LIBRARY_PATH ldd "$bundle/keyglow.so" >&2
    echo "ci_lv2: the installed plug-in does not find its libraries" >&2
    exit 1
fi
if readelf -d "$bundle/keyglow.so" | grep -Eq "RUNPATH|RPATH|NEEDED.*lib(tav|plg_keyglow)"; then
    readelf -d "$bundle/keyglow.so" >&2
    echo "ci_lv2: the installed plug-in reaches outside its bundle" >&2
    exit 1
fi
[ "$(LV2_PATH="$(dirname "$bundle")" lv2ls)" = "urn:keyglow:lv2:keyglow" ] ||
    { echo "ci_lv2: lv2ls does not list the installed bundle" >&2; exit 1; }
cmake -DBUNDLE="$bundle" -DFOLDER="$prefix/alone" \
    -DPROBE=build/default/tests/keyglow_lv2/keyglow_lv2_bundle_probe -P tests/keyglow_lv2/bundle_alone.cmake
echo "$bundle: lists, needs nothing beside it, and runs copied alone"
