#!/usr/bin/env bash
# Chat-completions stream benchmark: a recorded ~50 MB answer stream read by
# our stream reader and assembly (bench_openai_stream) and by Python's line
# splitting plus json.loads of the same data lines. Plain alternating runs;
# prints each side's median and the ratio.
# Usage: scripts/bench_openai_stream.sh [--mb N] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
MB=50
RUNS=5
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) MB="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tarnel-ccache}"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build build --target bench_openai_stream >/dev/null
BIN=build/mavo-ai-llm/bench_openai_stream
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
DATA="$WORK/stream.txt"
"$BIN" --write "$DATA" "$MB"
SIZE=$(stat -c %s "$DATA")

cat > "$WORK/ref.py" <<'PY'
import json, sys, time
data = open(sys.argv[1], 'rb').read().decode('utf-8')
t = time.perf_counter()
n = 0
for line in data.split('\n'):
    if line.startswith('data:'):
        payload = line[6:] if line[5:6] == ' ' else line[5:]
        if payload == '[DONE]':
            continue
        json.loads(payload)
        n += 1
print(f"{time.perf_counter() - t:.6f} {n}")
PY

ours=()
cpu=()
ref=()
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
for i in $(seq 1 "$RUNS"); do
  read -r secs _ _ proc < <("$BIN" "$DATA")
  ours+=("$secs")
  cpu+=("$proc")
  ref+=("$(python3 "$WORK/ref.py" "$DATA" | cut -d' ' -f1)")
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
M_OURS=$(median "${ours[@]}")
M_REF=$(median "${ref[@]}")
M_CPU=$(median "${cpu[@]}")
awk -v s="$SIZE" -v o="$M_OURS" -v r="$M_REF" -v c="$M_CPU" -v n="$RUNS" -v l0="$LOAD_START" -v l1="$LOAD_END" 'BEGIN {
  mb = s / 1048576
  printf "stream: %.1f MB, %d alternating runs each; load average %s at the start, %s at the end\n", mb, n, l0, l1
  printf "tarnel reader+assembly: median %.3f s (%.0f MB/s), processor time of all its threads %.3f s\n", o, mb / o, c
  printf "python split+json.loads: median %.3f s (%.0f MB/s)\n", r, mb / r
  printf "ratio (python / tarnel): %.2fx\n", r / o
}'
