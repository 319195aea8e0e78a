#!/usr/bin/env bash
# Builds the Debian package, build/package/keyglow_VERSION_ARCH.deb: the tool, the libraries,
# their headers, CMake and pkg-config files, the user service and the docs, under /usr.
# Install it with `sudo apt-get install ./build/package/keyglow_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh package
cmake --preset package > /dev/null
cmake --build --preset package
cpack --preset package > /dev/null
ls build/package/keyglow_*.deb
