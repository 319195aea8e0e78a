#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it system-wide: it holds everything
# the install rules install (the tool, the libraries, headers, the user service, docs, and the man
# page, completion and LV2 bundle whenever those have install rules), it declares the libraries it
# needs, apt can resolve it, and the tool runs from the unpacked tree through its relative run path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/package.sh > /dev/null
deb="$(ls build/package/keyglow_*_amd64.deb)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "ci_package: $*" >&2; exit 1; }

echo "=== $deb: contents"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | sort > "$work/packaged"
DESTDIR="$work/staged" cmake --install build/package > /dev/null
(cd "$work/staged" && find . -mindepth 1 | sed 's|^\.||' | sort) > "$work/installed"
missing="$(comm -23 "$work/installed" "$work/packaged")"
[ -z "$missing" ] || fail "installed but not packaged:"$'\n'"$missing"
for path in /usr/bin/keyglow /usr/include/keyglow/keyglow.h /usr/include/keyglow/chain.h \
    /usr/lib/systemd/user/keyglow-live.service /usr/share/doc/keyglow/live-at-boot.md \
    /usr/share/doc/keyglow/copyright \
    /usr/share/man/man1/keyglow.1 /usr/share/bash-completion/completions/keyglow; do
    grep -qx "$path" "$work/packaged" || fail "$path is not in the package"
done
for pattern in '/libtav\.so\.[0-9.]*$' '/libplg_keyglow\.so\.[0-9.]*$' '/cmake/keyglow/keyglowConfig\.cmake$' \
    '/pkgconfig/keyglow\.pc$'; do
    grep -q "$pattern" "$work/packaged" || fail "nothing matching $pattern in the package"
done
echo "$(wc -l < "$work/packaged") paths, every installed one"

echo "=== dependencies"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for lib in libc6 libstdc++6 librtmidi libjack; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib"
done
apt-get install -s "./$deb" > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt cannot install it"; }
echo "apt-get install ./$(basename "$deb"): resolves"

echo "=== the unpacked tool"
dpkg-deb -x "$deb" "$work/root"
grep -q "^ExecStart=/usr/bin/keyglow live " "$work/root/usr/lib/systemd/user/keyglow-live.service" ||
    fail "the user service does not run /usr/bin/keyglow live"
env -u LD_LIBRARY_PATH "$work/root/usr/bin/keyglow" demo -o "$work/demo.svg"
grep -q "<svg" "$work/demo.svg" || fail "keyglow demo wrote no SVG"
summary="$(env -u LD_LIBRARY_PATH "$work/root/usr/bin/keyglow" demo --speed 50)"
[[ "$summary" == "keyglow demo: "* ]] || fail "keyglow demo printed: $summary"
echo "keyglow demo from the unpacked package: ok"
