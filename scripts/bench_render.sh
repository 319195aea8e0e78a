#!/usr/bin/env bash
# Render time and peak memory of `keyglow render` beside the direct render (flat arrays, no
# runtime; both read the song as it plays) on generated songs of 100k, 1M and 10M notes, run
# alternately in one session so both see the same machine; medians of the repetitions. The
# outputs are compared byte for byte. Wall time waits on the disk for the output (some 300 bytes a
# note) on a busy machine, so the processor time (user and system) is given beside it.
# Expects the bench preset built. Usage: bash scripts/bench_render.sh [repetitions] [sizes...]
# With BEFORE=path/to/another/keyglow, that binary is timed too, in the same loop (an earlier
# build, say), on the sizes up to BEFORE_UP_TO notes (default 1000000). With TEMPO_EVERY=N the
# songs change tempo every N notes, in a track of their own, as real performances do (default:
# one tempo).
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-3}"
shift || true
sizes=("${@:-100000 1000000 10000000}")
read -r -a sizes <<< "${sizes[*]}"
tools=build/bench/bench/render_tools
keyglow=build/bench/keyglow_cli/keyglow
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf "%-9s %-10s %12s %12s %12s %12s %8s %8s %10s %10s %6s\n" notes size "keyglow s" "direct s" \
    "keyglow MiB" "direct MiB" "time x" "memory x" "keyglow cpu" "direct cpu" "cpu x"
for n in "${sizes[@]}"; do
    "$tools" make "$n" "$work/song.mid" 1 "${TEMPO_EVERY:-0}"
    : > "$work/k.times"
    : > "$work/d.times"
    : > "$work/b.times"
    for _ in $(seq "$reps"); do
        if [ -n "${BEFORE:-}" ] && [ "$n" -le "${BEFORE_UP_TO:-1000000}" ]; then
            /usr/bin/time -f "%e %M %U %S" -o "$work/t" "$BEFORE" render "$work/song.mid" -o "$work/b.jsonl"
            cat "$work/t" >> "$work/b.times"
        fi
        /usr/bin/time -f "%e %M %U %S" -o "$work/t" "$keyglow" render "$work/song.mid" -o "$work/k.jsonl"
        cat "$work/t" >> "$work/k.times"
        /usr/bin/time -f "%e %M %U %S" -o "$work/t" "$tools" direct "$work/song.mid" "$work/d.jsonl"
        cat "$work/t" >> "$work/d.times"
        cmp -s "$work/k.jsonl" "$work/d.jsonl" || { echo "outputs differ at $n notes"; exit 1; }
    done
    cpu() { awk '{ print $3 + $4 }' "$1" | median; }
    ks=$(cut -d' ' -f1 "$work/k.times" | median)
    ds=$(cut -d' ' -f1 "$work/d.times" | median)
    km=$(cut -d' ' -f2 "$work/k.times" | median)
    dm=$(cut -d' ' -f2 "$work/d.times" | median)
    kc=$(cpu "$work/k.times")
    dc=$(cpu "$work/d.times")
    printf "%-9s %-10s %12s %12s %12.1f %12.1f %8.2f %8.2f %10s %10s %6.2f\n" "$n" \
        "$(du -h "$work/song.mid" | cut -f1)" "$ks" "$ds" "$(echo "$km / 1024" | bc -l)" \
        "$(echo "$dm / 1024" | bc -l)" "$(echo "$ks / $ds" | bc -l)" "$(echo "$km / $dm" | bc -l)" \
        "$kc" "$dc" "$(echo "$kc / $dc" | bc -l)"
    if [ -s "$work/b.times" ]; then
        # Over a tempo map, an earlier build may time notes otherwise (rounding): say so.
        same="same bytes"
        if ! cmp -s "$work/b.jsonl" "$work/k.jsonl"; then
            [ "${TEMPO_EVERY:-0}" != 0 ] || { echo "before and after differ at $n notes"; exit 1; }
            same="other times"
        fi
        printf "%-9s %-10s %12s %12s %12.1f %12s %8s %8s %10s   (before; %s)\n" "$n" "" \
            "$(cut -d' ' -f1 "$work/b.times" | median)" "" \
            "$(echo "$(cut -d' ' -f2 "$work/b.times" | median) / 1024" | bc -l)" "" "" "" \
            "$(cpu "$work/b.times")" "$same"
    fi
    rm -f "$work/k.jsonl" "$work/d.jsonl" "$work/b.jsonl"
done
