#!/usr/bin/env bash
# Installs the Debian packages that are missing from the sets named, quietly: apt's output goes to
# a log that is shown only if apt fails.
# Usage: bash scripts/deps.sh [demo] [test] [package] [pipewire] [ardour]
#   demo     build and run the keyglow tool (what scripts/demo.sh needs)
#   test     the tests, the sanitizer builds, fuzzing, benchmarks and the live tests' JACK server
#   package  the Debian packages: dpkg-shlibdeps works out their dependencies, lintian checks
#            them, systemd-analyze scores the user unit's sandbox
#   pipewire PipeWire with its JACK support, for the live tests on a desktop's sound server
#   ardour   a DAW that loads the LV2 plug-in, driven by its Lua session tool
# With no set named, all of them.
set -euo pipefail
demo=(
    cmake ninja-build g++ pkg-config
    libconcurrentqueue-dev               # the fast-call queue
    nlohmann-json3-dev libcli11-dev      # the host tool's settings and command line
    librtmidi-dev libjack-jackd2-dev     # keyglow live: MIDI ports through JACK or ALSA
    lv2-dev                              # the LV2 plug-in bundle keyglow.lv2
    libncurses-dev                       # terminfo: the terminal view's colors and cursor
    libboost-dev                         # the web view: HTTP and WebSocket through Boost.Beast,
                                         # header-only over Boost.Asio
)
test=(
    git
    clang-22 libclang-rt-22-dev          # sanitizer builds, RealtimeSanitizer, libFuzzer
    llvm-22                              # its symbolizer: rtsan suppressions match symbol names
    libgtest-dev libgmock-dev libbenchmark-dev
    jackd2                               # the live tests' JACK server on the dummy driver
    ola                                  # ci_strip.sh: an E1.31 receiver we did not write
    lilv-utils liblilv-dev jalv sordi    # the LV2 bundle: lv2ls and lv2info, an in-process host,
                                         # a real host, and lv2_validate's validator
    tmux                                 # a virtual terminal for the terminal view's tests
    bash-completion                      # the completion's test loads it as bash-completion does
    groff-base mandoc                    # the man pages' test formats them with both
    clang-format-14                      # check_format.sh: the version the tree is formatted with
    chromium python3                     # the web view's page in headless chromium, driven
                                         # over the DevTools protocol
)
package=(
    dpkg-dev file
    lintian                              # the packages' check, with man-db's man for the pages
    systemd                              # systemd-analyze: the user unit's verify and security
)
pipewire=(
    pipewire pipewire-bin wireplumber    # the server on its Dummy driver, and its session manager
    pipewire-jack                        # pw-jack and its libjack
    dbus-daemon                          # a session bus of the server's own
)
ardour=(
    ardour                               # Ardour 7 and ardour7-lua, its headless session tool
)
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(demo test package pipewire ardour)
packages=()
for s in "${sets[@]}"; do
    case "$s" in
    demo) packages+=("${demo[@]}") ;;
    test) packages+=("${demo[@]}" "${test[@]}") ;;
    package) packages+=("${demo[@]}" "${package[@]}") ;;
    pipewire) packages+=("${pipewire[@]}") ;;
    ardour) packages+=("${ardour[@]}") ;;
    *) echo "deps.sh: unknown set '$s' (demo, test, package, pipewire, ardour)" >&2; exit 2 ;;
    esac
done
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
# Once each, in the order first named.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
echo "installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
log="$(mktemp -t keyglow-apt.XXXXXX)"
if ! { "${sudo_cmd[@]}" apt-get update -qq &&
       "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "deps.sh: apt-get failed (output above, kept in $log)" >&2
    exit 1
fi
rm -f "$log"
