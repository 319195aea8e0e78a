#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, if any is missing.
set -euo pipefail
packages=(
    cmake ninja-build g++ git
    clang-22 libclang-rt-22-dev          # sanitizer builds, RealtimeSanitizer, libFuzzer
    llvm-22                              # its symbolizer: rtsan suppressions match symbol names
    libgtest-dev libgmock-dev libbenchmark-dev
    libconcurrentqueue-dev               # the fast-call queue
    nlohmann-json3-dev libcli11-dev      # the host tool's settings and command line
    librtmidi-dev libjack-jackd2-dev     # keyglow live: MIDI ports through JACK or ALSA
    jackd2 pkg-config                    # the live tests' JACK server on the dummy driver
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo_cmd apt-get update -qq
    $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
