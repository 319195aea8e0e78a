#!/usr/bin/env bash
# Builds the benchmarks and prints every speed figure: the per-note costs against the flat-array
# floor, scaling, then real mode (round trips, latency, throughput) idle and with the other cores
# loaded, then render against a direct implementation at 100k, 1M and 10M notes, then keyglow live
# on a real-time JACK server (scripts/bench_jack.sh).
# Usage: bash scripts/bench.sh [latency-notes] [seconds-per-throughput-step] [jack-notes]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
if ! command -v stress-ng > /dev/null; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq stress-ng
fi
notes="${1:-100000}"
step="${2:-2}"
cmake --preset bench > /dev/null
cmake --build --preset bench
echo "=== per-note cost, manual mode (medians of 5, on one core)"
taskset -c 1 build/bench/bench/agent_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.3 --benchmark_display_aggregates_only=true 2>&1 | grep -E "median|^Run|CPU"
echo "=== render: keyglow render against the direct render, same file, same bytes"
bash scripts/bench_render.sh
echo "=== real mode, idle"
build/bench/bench/realtime_bench "$notes" "$step"
echo "=== real mode, other cores loaded"
load=$(( $(nproc) - 1 ))
stress-ng --cpu "$load" --timeout 600s --quiet &
stress=$!
trap 'kill $stress 2> /dev/null || true' EXIT
sleep 1
build/bench/bench/realtime_bench "$notes" "$step"
kill "$stress" 2> /dev/null || true
wait "$stress" 2> /dev/null || true
trap - EXIT
bash scripts/bench_jack.sh "${3:-10000}"
