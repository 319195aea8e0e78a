#!/usr/bin/env bash
# Builds and runs every test: the default build, then AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer and RealtimeSanitizer builds. Usage: bash scripts/test.sh [preset...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh demo test
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan rtsan)
for preset in "${presets[@]}"; do
    echo "=== $preset"
    cmake --preset "$preset" > /dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
    if [ "$preset" = rtsan ]; then
        # The host tool in real mode, its fast thread inside the sanitizer's real-time section.
        echo "=== rtsan: keyglow demo in real mode"
        RTSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/rtsan.supp:external_symbolizer_path=/usr/lib/llvm-22/bin/llvm-symbolizer" \
            build/rtsan/keyglow_cli/keyglow demo --speed 20 > /dev/null
    fi
done
