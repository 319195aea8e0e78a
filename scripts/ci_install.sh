#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds the installed example outside the tree, once
# with find_package and once with pkg-config; then runs the installed tool from a copy of the tree
# moved elsewhere, which only relative run paths survive. Usage: bash scripts/ci_install.sh [preset]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
cmake --preset "$preset" > /dev/null
cmake --build --preset "$preset"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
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
mv "$prefix" "$work/moved"
"$work/moved/bin/keyglow" demo -o "$work/demo.svg"
grep -q "<svg" "$work/demo.svg"
echo "keyglow demo from a moved install tree: ok"
