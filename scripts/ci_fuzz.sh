#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for a bounded time over its seed corpus and the
# inputs that once failed it. New inputs go to a scratch directory, so the tree stays as it was.
# Usage: bash scripts/ci_fuzz.sh [seconds per target, default 60]
# The long runs are in docs/reliability.md.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
bin=build/fuzz/fuzz
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
status=0
for target in lighting_wire midi_file settings script; do
    echo "=== fuzz $target for ${seconds}s"
    mkdir -p "$work/$target" "$work/artifacts-$target"
    inputs=("$work/$target" "fuzz/corpus/$target")
    [ -d "fuzz/regressions/$target" ] && inputs+=("fuzz/regressions/$target")
    if ! "$bin/${target}_fuzz" -fork="$jobs" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts-$target/" "${inputs[@]}" > "$work/$target.log" 2>&1; then
        status=1
    fi
    grep -E "^#[0-9]+|stat::number_of_executed_units|ERROR|SUMMARY" "$work/$target.log" | tail -4
    if compgen -G "$work/artifacts-$target/*" > /dev/null; then
        echo "fuzz $target failed; inputs (base64):"
        for f in "$work/artifacts-$target"/*; do echo "$(basename "$f"): $(base64 -w0 "$f")"; done
        status=1
    fi
done
exit $status
