#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh: lintian finds no error and no warning) and
# checks what lintian does not:
#   - the five packages hold everything a plain install installs, each path in one package, the
#     man pages compressed, and each package its copyright file and changelog;
#   - their Depends (ours at this version, the system's from dpkg-shlibdeps), one maintainer,
#     the libraries' shlibs and ldconfig trigger, no maintainer scripts, a changelog entry for
#     this version, a copyright file with the LICENSE's terms;
#   - hardened, stripped binaries without a run path (the loader finds /usr's libraries, and
#     ld.so.conf comes first); apt resolves the packages; the user unit's sandbox exposure, as
#     systemd-analyze scores it, is at most 6.0;
#   - the tool runs from the unpacked packages;
#   - as root, the README's package commands, run as written in a scratch copy of the system (an
#     overlay over /, in a mount namespace of its own): the packages install, ldconfig's trigger
#     runs, the man pages, completion and unit are where man, bash and systemd look, Debian's
#     switch of libjack to PipeWire's (its ld.so.conf.d example) takes the tool to a PipeWire
#     server, and a purge leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "=== lintian: scripts/package.sh builds the packages and fails on an error or a warning"
bash scripts/package.sh > /dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "ci_package: $*" >&2; exit 1; }

version="$(sed -n 's/^project(keyglow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
libdir="/usr/lib/$multiarch"
packages=(keyglow libtav0.1 libplg-keyglow0.1 keyglow-dev keyglow-lv2)
deb() { echo "build/package/${1}_${version}_${arch}.deb"; }

echo "=== the packages"
for p in "${packages[@]}"; do
    [ -f "$(deb "$p")" ] || fail "no package $p: $(deb "$p")"
done
[ "$(ls build/package/*.deb | wc -l)" -eq ${#packages[@]} ] || fail "other packages: $(ls build/package/*.deb)"
printf '%s\n' "${packages[@]}"

echo "=== contents"
# package<TAB>path for every file and link (folders are shared).
for p in "${packages[@]}"; do
    dpkg-deb -c "$(deb "$p")" | awk -v p="$p" '$1 !~ /^d/ {sub(/^\./, "", $6); print p "\t" $6}'
done | sort -k2 > "$work/owners"
duplicated="$(cut -f2 "$work/owners" | uniq -d)"
[ -z "$duplicated" ] || fail "in two packages:"$'\n'"$duplicated"
cut -f2 "$work/owners" | sort > "$work/packaged"
DESTDIR="$work/staged" cmake --install build/package > /dev/null
# A plain install keeps the man pages uncompressed; the packages hold them gzipped.
(cd "$work/staged" && find . ! -type d | sed 's|^\.||; s|^\(/usr/share/man/man[0-9]/.*\)$|\1.gz|') |
    sort > "$work/installed"
missing="$(comm -23 "$work/installed" "$work/packaged")"
[ -z "$missing" ] || fail "installed but in no package:"$'\n'"$missing"
extra="$(comm -13 "$work/installed" "$work/packaged" | grep -Ev '^/usr/share/doc/[^/]+/(copyright|changelog\.gz)$' || true)"
[ -z "$extra" ] || fail "packaged but not installed:"$'\n'"$extra"
while read -r p pattern; do
    grep -q "^$p	$pattern\$" "$work/owners" || fail "$p holds nothing matching $pattern"
done <<EOF
keyglow /usr/bin/keyglow
keyglow /usr/share/man/man1/keyglow\.1\.gz
keyglow /usr/share/man/man5/keyglow-settings\.5\.gz
keyglow /usr/share/bash-completion/completions/keyglow
keyglow /usr/lib/systemd/user/keyglow-live\.service
keyglow /usr/share/doc/keyglow/examples/live/settings\.json
libtav0.1 $libdir/libtav\.so\.0\.1
libplg-keyglow0.1 $libdir/libplg_keyglow\.so\.0\.1
keyglow-dev $libdir/libtav\.so
keyglow-dev $libdir/libplg_keyglow\.so
keyglow-dev /usr/include/keyglow/keyglow\.h
keyglow-dev /usr/include/tavw/tavw_runtime\.h
keyglow-dev $libdir/cmake/keyglow/keyglowConfig\.cmake
keyglow-dev $libdir/pkgconfig/keyglow\.pc
keyglow-lv2 $libdir/lv2/keyglow\.lv2/keyglow\.so
keyglow-lv2 $libdir/lv2/keyglow\.lv2/manifest\.ttl
EOF
for p in "${packages[@]}"; do
    for f in copyright changelog.gz; do
        grep -q "^$p	/usr/share/doc/$p/$f\$" "$work/owners" || fail "$p has no /usr/share/doc/$p/$f"
    done
done
echo "$(wc -l < "$work/packaged") files in ${#packages[@]} packages, every installed one, each once"

echo "=== control"
maintainer="$(sed -n 's/^set(KEYGLOW_MAINTAINER "\(.*\)")$/\1/p' cmake/packaging.cmake)"
[ -n "$maintainer" ] || fail "cmake/packaging.cmake sets no KEYGLOW_MAINTAINER"
ours="libplg-keyglow0.1 (= $version), libtav0.1 (= $version)"
mkdir "$work/control"
for p in "${packages[@]}"; do
    [ "$(dpkg-deb -f "$(deb "$p")" Maintainer)" = "$maintainer" ] || fail "$p: Maintainer is not $maintainer"
    depends="$(dpkg-deb -f "$(deb "$p")" Depends)"
    echo "$p: Depends: $depends"
    case "$p" in
    keyglow) wanted=("$ours" libc6 libstdc++6 librtmidi libjack libtinfo) ;;
    keyglow-lv2) wanted=("$ours" libc6 libstdc++6) ;;
    keyglow-dev) wanted=("$ours") ;;
    libplg-keyglow0.1) wanted=("libtav0.1 (= $version)" libc6 libstdc++6) ;;
    libtav0.1) wanted=(libc6 libstdc++6) ;;
    esac
    for w in "${wanted[@]}"; do
        [[ "$depends" == *"$w"* ]] || fail "$p: Depends lacks $w"
    done
    dpkg-deb -e "$(deb "$p")" "$work/control/$p"
    for script in preinst postinst prerm postrm; do
        [ ! -e "$work/control/$p/$script" ] || fail "$p has a $script"
    done
    dpkg-deb --fsys-tarfile "$(deb "$p")" | tar -xO "./usr/share/doc/$p/changelog.gz" | gzip -dc \
        > "$work/changelog"
    [ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
        fail "$p: the changelog's latest entry is not $version"
done
for lib in libtav:libtav0.1 libplg_keyglow:libplg-keyglow0.1; do
    p="${lib#*:}"
    grep -qx "${lib%%:*} 0.1 $p (>= $version)" "$work/control/$p/shlibs" || fail "$p: shlibs: $(cat "$work/control/$p/shlibs")"
    grep -qx "activate-noawait ldconfig" "$work/control/$p/triggers" || fail "$p activates no ldconfig trigger"
done
echo "shlibs and the ldconfig trigger in both libraries; no maintainer scripts; changelog $version"
dpkg-deb --fsys-tarfile "$(deb keyglow)" | tar -xO ./usr/share/doc/keyglow/copyright > "$work/copyright"
grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$" "$work/copyright" ||
    fail "the copyright file is not machine-readable (DEP-5)"
if [ -f LICENSE ]; then
    # The same permission notice, whatever the line breaks.
    notice() { sed -n '/Permission is hereby granted/,$p' | sed 's/^ \.$//; s/^ //' | tr -s ' \n' ' '; }
    [ "$(notice < LICENSE)" = "$(notice < "$work/copyright")" ] ||
        fail "the copyright file's license is not LICENSE's"
    echo "copyright: DEP-5, the terms of LICENSE"
fi

echo "=== hardened and stripped"
for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$work/root"; done
for elf in /usr/bin/keyglow "$libdir/libtav.so.0.1" "$libdir/libplg_keyglow.so.0.1" \
    "$libdir/lv2/keyglow.lv2/keyglow.so"; do
    f="$work/root$elf"
    file -L "$f" | grep ", stripped" > /dev/null || fail "$elf is not stripped"
    readelf -lW "$f" | grep GNU_RELRO > /dev/null || fail "$elf: no RELRO"
    readelf -dW "$f" | grep -E "BIND_NOW|FLAGS.*\bNOW\b" > /dev/null || fail "$elf: no BIND_NOW"
    ! readelf -dW "$f" | grep -E "\((RPATH|RUNPATH)\)" || fail "$elf has a run path"
done
readelf -hW "$work/root/usr/bin/keyglow" | grep "Type:.*DYN" > /dev/null || fail "keyglow is not PIE"
readelf -sW --dyn-syms "$work/root/usr/bin/keyglow" | grep "__[a-z]*_chk" > /dev/null ||
    fail "keyglow calls no fortified function"
echo "stripped, full RELRO, BIND_NOW, no run path; keyglow PIE and fortified"

echo "=== apt"
apt-get install -s ./build/package/*.deb > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt cannot install them"; }
echo "apt-get install ./build/package/*.deb: resolves"

echo "=== the user unit"
unit="$work/root/usr/lib/systemd/user/keyglow-live.service"
grep -q "^ExecStart=/usr/bin/keyglow live " "$unit" || fail "the user unit does not run /usr/bin/keyglow live"
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user security --offline=true "$unit" > "$work/security" 2>&1 ||
    { cat "$work/security"; fail "systemd-analyze security failed"; }
exposure="$(sed -n 's/.*Overall exposure level for keyglow-live.service: \([0-9.]*\).*/\1/p' "$work/security")"
[ -n "$exposure" ] || { cat "$work/security"; fail "no exposure figure"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 6.0) }' || { cat "$work/security"; fail "exposure $exposure is above 6.0"; }
echo "exposure $exposure (at most 6.0)"

echo "=== the unpacked tool"
# Its libraries where the loader would find them once installed.
LD_LIBRARY_PATH="$work/root$libdir" "$work/root/usr/bin/keyglow" demo -o "$work/demo.svg"
grep -q "<svg" "$work/demo.svg" || fail "keyglow demo wrote no SVG"
summary="$(LD_LIBRARY_PATH="$work/root$libdir" "$work/root/usr/bin/keyglow" demo --speed 50)"
[[ "$summary" == "keyglow demo: "* ]] || fail "keyglow demo printed: $summary"
echo "keyglow demo from the unpacked packages: ok"

echo "=== the README's package commands, installed in a scratch copy of the system"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare > /dev/null; then
    echo "skipped: needs root and unshare for a mount namespace"
    exit 0
fi
# The block after the marker in README.md's Installing section, as it is written there.
awk '/<!-- packages: / { marked = 1; next } marked && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit } inside { print }' README.md > "$work/readme.sh"
grep -q "apt-get install" "$work/readme.sh" || fail "README.md has no marked package commands"
mkdir -p "$work/overlay/upper" "$work/overlay/work" "$work/overlay/root" "$work/bin"
# Root runs sudo's commands as they are; apt answers its question itself.
printf '#!/bin/sh\nexec "$@"\n' > "$work/bin/sudo"
chmod +x "$work/bin/sudo"
echo 'APT::Get::Assume-Yes "true";' > "$work/apt.conf"
cat > "$work/installed.sh" <<EOF
set -euo pipefail
cd "$PWD"
command -v sudo > /dev/null || export PATH="$work/bin:\$PATH"
export APT_CONFIG="$work/apt.conf" DEBIAN_FRONTEND=noninteractive
echo "\$ bash README.md's package commands"
bash -e "$work/readme.sh" > "$work/readme.log" 2>&1 || { cat "$work/readme.log"; exit 1; }
dpkg-query -W ${packages[*]}
grep -q "Processing triggers for libc-bin" "$work/readme.log" || { echo "no ldconfig trigger ran"; exit 1; }
ldconfig -p | grep "libtav.so.0.1 " > /dev/null || { echo "ldconfig does not know libtav"; exit 1; }
[ "\$(command -v keyglow)" = /usr/bin/keyglow ]
keyglow demo --speed 50
switch=/usr/share/doc/pipewire/examples/ld.so.conf.d/pipewire-jack-$multiarch.conf
if [ -f "\$switch" ]; then
    echo "\$ cp \$switch /etc/ld.so.conf.d/ && ldconfig"
    ldd /usr/bin/keyglow | grep "libjack.so.0 => " | grep -v pipewire > /dev/null ||
        { ldd /usr/bin/keyglow; echo "keyglow takes PipeWire's libjack before the switch"; exit 1; }
    cp "\$switch" /etc/ld.so.conf.d/
    ldconfig
    ldd /usr/bin/keyglow | grep "libjack.so.0 => $libdir/pipewire-0.3/jack/" > /dev/null ||
        { ldd /usr/bin/keyglow; echo "after the switch keyglow does not take PipeWire's libjack"; exit 1; }
    # Without pw-jack, the tool's ports appear on a PipeWire server.
    source scripts/private_pipewire.sh
    start_private_pipewire
    keyglow live --name keyglow-switched > "$work/switched.log" 2>&1 &
    live=\$!
    for _ in \$(seq 100); do
        jack_lsp 2>/dev/null | grep -qx "keyglow-switched:in" && break
        kill -0 \$live 2>/dev/null || break
        sleep 0.1
    done
    jack_lsp 2>/dev/null | grep -qx "keyglow-switched:in" ||
        { cat "$work/switched.log"; echo "keyglow live did not reach PipeWire after the switch"; exit 1; }
    kill -INT \$live
    status=0
    wait \$live || status=\$?
    [ \$status = 130 ] || { cat "$work/switched.log"; echo "keyglow live ended with \$status"; exit 1; }
    stop_private_pipewire
    echo "keyglow live reached PipeWire through the system's libjack"
    rm "/etc/ld.so.conf.d/\$(basename "\$switch")"
    ldconfig
else
    echo "skipped the switch to PipeWire's libjack: no pipewire-jack (scripts/deps.sh pipewire)"
fi
man -w keyglow keyglow-settings
MANWIDTH=80 man --warnings -E UTF-8 -l /usr/share/man/man1/keyglow.1.gz /usr/share/man/man5/keyglow-settings.5.gz 2>&1 >/dev/null | { ! grep .; }
if [ -f /usr/share/bash-completion/bash_completion ]; then
    bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader keyglow; complete -p keyglow'
fi
mkdir -m 700 "$work/runtime-installed"
verify="\$(XDG_RUNTIME_DIR="$work/runtime-installed" systemd-analyze --user verify /usr/lib/systemd/user/keyglow-live.service 2>&1)" ||
    { echo "\$verify"; exit 1; }
[ -z "\$verify" ] || { echo "systemd-analyze --user verify: \$verify"; exit 1; }
echo "systemd-analyze --user verify: clean"
lv2ls 2>/dev/null | grep -x urn:keyglow:lv2:keyglow > /dev/null || [ ! -x /usr/bin/lv2ls ]
apt-get purge -qq ${packages[*]} > /dev/null
left="\$(dpkg-query -W -f='\${db:Status-Status} \${Package}\n' ${packages[*]} 2>/dev/null | grep -v '^not-installed' || true)"
[ -z "\$left" ] || { echo "left after purge: \$left"; exit 1; }
[ ! -e /usr/bin/keyglow ] && [ ! -e /usr/share/doc/keyglow ] && ! ldconfig -p | grep libtav > /dev/null
echo "purged: nothing left"
EOF
# The tree too is an overlay, so the build that package.sh does in there stays in the scratch.
mkdir -p "$work/tree/upper" "$work/tree/work"
unshare -m --propagation private bash -c "
    set -e
    root=$work/overlay/root
    mount -t overlay overlay -o lowerdir=/,upperdir=$work/overlay/upper,workdir=$work/overlay/work \$root
    mount --rbind /dev \$root/dev
    mount -t proc proc \$root/proc
    mount --rbind /sys \$root/sys
    mkdir -p \$root$PWD \$root$work
    mount -t overlay overlay -o lowerdir=$PWD,upperdir=$work/tree/upper,workdir=$work/tree/work \$root$PWD
    mount --bind $work \$root$work
    exec chroot \$root bash $work/installed.sh
" || fail "the README's package commands, or what they installed, failed"
