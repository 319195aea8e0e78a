#!/usr/bin/env bash
# First README.md's install commands, run as they are written after the quick start: into a
# scratch home, they install the tool, which then runs from PATH, its man pages, completion, user
# unit and LV2 bundle. Then installs a build into a scratch prefix and builds the installed
# example outside the tree, once with find_package and once with pkg-config, and runs the
# installed tool from a copy of the tree moved elsewhere, which only relative run paths survive.
# Usage: bash scripts/ci_install.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "=== README.md's install commands, after the quick start"
bash scripts/demo.sh > /dev/null
awk '/<!-- install: / { marked = 1; next } marked && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit } inside { print }' README.md > "$work/readme.sh"
grep -q "cmake --install build/demo" "$work/readme.sh" || { echo "README.md has no marked install commands" >&2; exit 1; }
home="$work/home"
mkdir "$home"
if ! HOME="$home" bash -e "$work/readme.sh" > "$work/readme.log" 2>&1; then
    cat "$work/readme.log" >&2
    echo "README.md's install commands failed" >&2
    exit 1
fi
grep -q "^keyglow demo: " "$work/readme.log" || { cat "$work/readme.log" >&2; echo "keyglow demo did not run" >&2; exit 1; }
for path in bin/keyglow share/man/man1/keyglow.1 share/man/man5/keyglow-settings.5 \
    share/bash-completion/completions/keyglow lib/systemd/user/keyglow-live.service \
    lib/lv2/keyglow.lv2/manifest.ttl lib/lv2/keyglow.lv2/keyglow.so; do
    [ -e "$home/.local/$path" ] || { echo "not installed: ~/.local/$path" >&2; exit 1; }
done
if command -v man > /dev/null; then
    [ "$(env -u MANPATH HOME="$home" PATH="$home/.local/bin:$PATH" man -w keyglow)" = "$home/.local/share/man/man1/keyglow.1" ] ||
        { echo "man does not find ~/.local's keyglow(1)" >&2; exit 1; }
fi
echo "installed into ~/.local: keyglow demo ran from PATH; man page, completion, unit, LV2 bundle in place"

cmake --preset "$preset" > /dev/null
cmake --build --preset "$preset"
prefix="$work/prefix"
cmake --install "build/$preset" --prefix "$prefix" > /dev/null
unset LD_LIBRARY_PATH
example="$prefix/share/doc/keyglow/examples/light_keys"
expected="keys: 2 0 2 0 2 2 0 2 0 2 0 2 1 0 2 0 1 2 0 1 0 2 0 2 2"

check() { # what, got
    if [ "$2" != "$expected" ]; then
        echo "$1: expected '$expected', got '$2'" >&2
        exit 1
    fi
    echo "$1: ok"
}

echo "=== find_package(keyglow)"
cmake -S "$example" -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$work/with-cmake" > /dev/null
check "find_package" "$("$work/with-cmake/light_keys")"

echo "=== pkg-config keyglow"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion keyglow)" = "$(sed -n 's/^project(keyglow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] ||
    { echo "keyglow.pc has the wrong version" >&2; exit 1; }
# shellcheck disable=SC2046
g++ -std=c++20 -o "$work/light_keys_pc" "$example/light_keys.cpp" $(pkg-config --cflags --libs keyglow) \
    -Wl,-rpath,"$(pkg-config --variable=libdir keyglow)"
check "pkg-config" "$("$work/light_keys_pc")"

echo "=== the installed tool, moved"
# Outside the loader's own directories, the binaries find ours relative to themselves.
for elf in bin/keyglow lib/libplg_keyglow.so lib/lv2/keyglow.lv2/keyglow.so; do
    runpath="$(readelf -dW "$prefix/$elf" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')"
    [ -n "$runpath" ] || [ "$elf" != bin/keyglow ] || { echo "$elf has no run path" >&2; exit 1; }
    [ -z "$runpath" ] || [[ "$runpath" == '$ORIGIN'* ]] ||
        { echo "$elf: run path '$runpath', not relative to it" >&2; exit 1; }
done
mv "$prefix" "$work/moved"
"$work/moved/bin/keyglow" demo -o "$work/demo.svg"
grep -q "<svg" "$work/demo.svg"
if ldd "$work/moved/lib/lv2/keyglow.lv2/keyglow.so" | grep "not found" >&2; then
    echo "the moved LV2 bundle does not find its libraries" >&2
    exit 1
fi
echo "keyglow demo and the LV2 bundle's libraries from a moved install tree: ok"
