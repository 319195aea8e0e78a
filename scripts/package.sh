#!/usr/bin/env bash
# Builds the Debian packages into build/package/ (the package preset: under /usr, hardened,
# stripped) and checks them with lintian, which must find no error and no warning:
#   keyglow_VERSION_ARCH.deb             the tool, its man pages, completion and user unit
#   libtav0.1_VERSION_ARCH.deb           the runtime library
#   libplg-keyglow0.1_VERSION_ARCH.deb   the lighting agent's library
#   keyglow-dev_VERSION_ARCH.deb         headers, CMake and pkg-config files
#   keyglow-lv2_VERSION_ARCH.deb         the LV2 bundle
# Install them with `sudo apt-get install ./build/package/*.deb`. Prints the packages' paths.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh package
cmake --preset package > /dev/null
cmake --build --preset package
rm -f build/package/*.deb
log="$(mktemp -t keyglow-cpack.XXXXXX)"
cpack --preset package > "$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
rm -f "$log"
debs=(build/package/*.deb)
# lintian refuses to run as root unless told that it may.
root=()
[ "$(id -u)" -ne 0 ] || root=(--allow-root)
if ! lintian "${root[@]}" --fail-on error,warning "${debs[@]}" >&2; then
    echo "package.sh: lintian found errors or warnings (above)" >&2
    exit 1
fi
printf '%s\n' "${debs[@]}"
