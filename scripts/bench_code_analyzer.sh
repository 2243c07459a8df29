#!/usr/bin/env bash
# Times the code analyzer's extraction against universal-ctags over the same
# list of real files (the project's sources, /usr/include and the grammar
# packages): ours on its pool of threads (one per hardware thread, as the
# tool runs it), ctags on its one thread; alternating runs, medians, MB/s
# and the ratio of the medians (ours / ctags). Then prints what one analysis
# of the list holds and how long its clustering takes.
#
#   scripts/bench_code_analyzer.sh [BUILD_DIR] [RUNS]
#
# ctags writes its tags to standard output, thrown away here, unsorted: with
# "-f /dev/null" it stops at the first file its JavaScript parser reads
# twice (it truncates the tag file to start over, which /dev/null refuses).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
RUNS=${2:-3}
BIN="$BUILD/code-analyzer/bench_extract"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tarnel-ccache}"
cmake --build "$BUILD" --target bench_extract >/dev/null
command -v ctags >/dev/null || { echo "ctags is not installed: apt-get install universal-ctags" >&2; exit 1; }
[[ -d .cache/grammars ]] || { echo "no grammar packages in .cache/grammars: run scripts/setup.sh" >&2; exit 1; }

TMP=$(mktemp -d "${TMPDIR:-/tmp}/bench-code-analyzer-XXXXXX")
trap 'rm -rf "$TMP"' EXIT
LIST="$TMP/files"
# The extensions that have a syntax-tree analyzer.
find src mavo-base mavo-ai-core mavo-ai-llm mavo-ai-agent code-analyzer testsupport ui/src .cache/grammars /usr/include \
    -type f \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.hpp' \
    -o -name '*.py' -o -name '*.js' -o -name '*.jsx' -o -name '*.ts' -o -name '*.tsx' -o -name '*.go' \
    -o -name '*.rs' -o -name '*.java' \) 2>/dev/null | LC_ALL=C sort >"$LIST"
FILES=$(wc -l <"$LIST")
BYTES=$(tr '\n' '\0' <"$LIST" | xargs -0 stat -c %s | awk '{s += $1} END {print s}')
MB=$(awk -v b="$BYTES" 'BEGIN {printf "%.1f", b / 1e6}')
echo "file list: $FILES files, $MB MB"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.0f\n", (a[NR/2]+a[NR/2+1])/2}'; }

ours() { "$BIN" "$LIST" >/dev/null; }
theirs() { ctags --sort=no -L "$LIST" -f - >/dev/null 2>&1; }

# One warm-up each so both read from the page cache, then alternating runs.
ours; theirs
o=(); t=()
for ((i = 0; i < RUNS; i++)); do
    s=$(now_ms); ours; e=$(now_ms); o+=($((e - s)))
    s=$(now_ms); theirs; e=$(now_ms); t+=($((e - s)))
done
mo=$(printf '%s\n' "${o[@]}" | median)
mt=$(printf '%s\n' "${t[@]}" | median)
echo
echo "medians of $RUNS alternating runs (wall time; ours on $(nproc) threads, ctags on one):"
printf '  extraction (ours)   %8s ms  %7s MB/s\n' "$mo" "$(awk -v b="$BYTES" -v m="$mo" 'BEGIN {printf "%.1f", b / 1e3 / m}')"
printf '  ctags               %8s ms  %7s MB/s\n' "$mt" "$(awk -v b="$BYTES" -v m="$mt" 'BEGIN {printf "%.1f", b / 1e3 / m}')"
printf '  ratio of medians (ours / ctags): %s\n' "$(awk -v a="$mo" -v b="$mt" 'BEGIN {printf "%.2f", a / b}')"
echo
echo "one analysis of the same list:"
"$BIN" "$LIST" --report | sed 's/^/  /'
