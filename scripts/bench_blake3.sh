#!/usr/bin/env bash
# Times our BLAKE3 file hasher against b3sum (single-threaded) on a 256 MiB
# file and prints the median times and their ratio.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
tool=""
for c in "$build/bench_blake3_file" "$build/mavo-base/bench_blake3_file"; do
    if [[ -x "$c" ]]; then tool="$c"; break; fi
done
if [[ -z "$tool" ]]; then
    echo "bench_blake3_file not built; run: cmake --build $build --target bench_blake3_file" >&2
    exit 1
fi
if ! command -v b3sum >/dev/null; then
    echo "b3sum is not installed (Debian package b3sum)" >&2
    exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/bench_blake3.XXXXXX")"
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$file"

ours="$("$tool" "$file")"
theirs="$(b3sum --num-threads 1 --no-names "$file")"
if [[ "$ours" != "$theirs" ]]; then
    echo "hash mismatch: ours $ours, b3sum $theirs" >&2
    exit 1
fi
echo "hash agrees: $ours"

runner="$(command -v farm-bench || true)"
if [[ -n "$runner" ]]; then
    "$runner" -n 9 --timeout 300 --vs "b3sum --num-threads 1 $file" -- "$tool" "$file"
    exit 0
fi

# Plain fallback: alternate the two commands and report medians.
runs=7
ours_t=()
ref_t=()
now() { date +%s.%N; }
for ((i = 0; i < runs + 1; i++)); do
    t0=$(now); "$tool" "$file" >/dev/null; t1=$(now)
    b3sum --num-threads 1 "$file" >/dev/null; t2=$(now)
    if ((i > 0)); then   # the first pair warms the page cache
        ours_t+=("$(echo "$t1 - $t0" | bc -l)")
        ref_t+=("$(echo "$t2 - $t1" | bc -l)")
    fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(median "${ours_t[@]}")
m_ref=$(median "${ref_t[@]}")
printf 'ours (bench_blake3_file):   median %.3f s\n' "$m_ours"
printf 'b3sum --num-threads 1:      median %.3f s\n' "$m_ref"
printf 'ratio ours/b3sum:           %.2f\n' "$(echo "$m_ours / $m_ref" | bc -l)"
