#!/usr/bin/env bash
# Times the code analyzer's extraction against universal-ctags over the same
# list of real files (the project's sources, /usr/include and the grammar
# packages): ours on its pool of threads (one per hardware thread, as the
# tool runs it), ctags on its one thread; alternating runs, medians of the
# wall time and of the processor time (what each would take on one thread),
# MB/s and the ratios of the medians (ours / ctags). Then prints what one analysis
# of the list holds and how long its clustering takes. Last, the whole
# analysis of a large tree (TREE, default /usr/include) as the tool runs it,
# against ctags -R on the same tree: wall time, processor time and peak
# memory of each, and their ratios, in one run. Then the peak memory of
# each action of the tool on that tree, and how many of ctags' C and C++
# functions our analysis finds in the headers of libraries (RECALL_DIRS,
# default those of fmt and leveldb under /usr/include, when installed).
#
#   scripts/bench_code_analyzer.sh [BUILD_DIR] [RUNS] [TREE]
#
# ctags writes its tags to standard output, thrown away here, unsorted: with
# "-f /dev/null" it stops at the first file its JavaScript parser reads
# twice (it truncates the tag file to start over, which /dev/null refuses).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
RUNS=${2:-3}
TREE=${3:-/usr/include}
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

median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'; }

# Wall time and processor time (user + system) of one run, in seconds: the
# processor time is what the run would take on one thread.
TIMEFORMAT='%R %U %S'
timed() { { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{printf "%s %.3f\n", $1, $2 + $3}'; }

ours() { timed "$BIN" "$LIST"; }
theirs() { timed ctags --sort=no -L "$LIST" -f -; }

# One warm-up each so both read from the page cache, then alternating runs.
ours >/dev/null; theirs >/dev/null
ow=(); oc=(); tw=(); tc=()
for ((i = 0; i < RUNS; i++)); do
    read -r w c < <(ours); ow+=("$w"); oc+=("$c")
    read -r w c < <(theirs); tw+=("$w"); tc+=("$c")
done
m() { printf '%s\n' "$@" | median; }
mow=$(m "${ow[@]}"); moc=$(m "${oc[@]}"); mtw=$(m "${tw[@]}"); mtc=$(m "${tc[@]}")
mbs() { awk -v b="$BYTES" -v s="$1" 'BEGIN {printf "%.1f", b / 1e6 / s}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo
echo "medians of $RUNS alternating runs (ours on $(nproc) threads, ctags on one):"
printf '  %-22s %10s %10s\n' "" "wall s" "cpu s"
printf '  %-22s %10s %10s   %s MB/s wall, %s MB/s of processor time\n' "extraction (ours)" "$mow" "$moc" "$(mbs "$mow")" "$(mbs "$moc")"
printf '  %-22s %10s %10s   %s MB/s\n' "ctags" "$mtw" "$mtc" "$(mbs "$mtw")"
printf '  ratio of medians (ours / ctags): wall %s, processor time (one thread each) %s\n' \
    "$(ratio "$mow" "$mtw")" "$(ratio "$moc" "$mtc")"
echo
echo "one analysis of the same list:"
"$BIN" "$LIST" --report | sed 's/^/  /'

# Wall seconds, processor seconds and peak resident kilobytes of one run.
measured() { /usr/bin/time -f '%e %U %S %M' -o "$TMP/time" "$@" >/dev/null 2>&1 || true
             awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$TMP/time"; }
if [[ -x /usr/bin/time && -d "$TREE" ]]; then
    echo
    echo "whole analysis of $TREE (ours: C and C++ on $(nproc) threads; ctags -R on one):"
    measured "$BIN" --analyze "$TREE" >/dev/null; measured ctags -R --sort=no -f - "$TREE" >/dev/null
    read -r aw ac am < <(measured "$BIN" --analyze "$TREE")
    read -r cw cc cm < <(measured ctags -R --sort=no -f - "$TREE")
    printf '  %-10s %8s %8s %10s\n' "" "wall s" "cpu s" "peak MB"
    printf '  %-10s %8s %8s %10s\n' ours "$aw" "$ac" "$(awk -v k="$am" 'BEGIN {printf "%.0f", k / 1024}')"
    printf '  %-10s %8s %8s %10s\n' ctags "$cw" "$cc" "$(awk -v k="$cm" 'BEGIN {printf "%.0f", k / 1024}')"
    printf '  ratios (ours / ctags): wall %s, processor time %s, peak memory %s\n' \
        "$(ratio "$aw" "$cw")" "$(ratio "$ac" "$cc")" "$(ratio "$am" "$cm")"
    "$BIN" --analyze "$TREE" | head -3 | sed 's/^/  /'
fi

if [[ -x /usr/bin/time && -d "$TREE" ]]; then
    echo
    # The program keeps the C library to two heaps (limit_heaps in
    # src/support/free_memory.cpp): the tool's actions run so in it.
    export MALLOC_ARENA_MAX=${MALLOC_ARENA_MAX:-2}
    echo "peak memory of each action on $TREE (C and C++, no cache, then through a cache; MALLOC_ARENA_MAX=$MALLOC_ARENA_MAX):"
    printf '  %-10s %8s %10s %12s\n' action "wall s" "peak MB" "answer KB"
    for action in analyze map report context resolve symbols graph; do
        /usr/bin/time -f '%e %M' -o "$TMP/time" "$BIN" --action "$action" "$TREE" >"$TMP/answer" 2>/dev/null || true
        read -r w k <"$TMP/time"
        printf '  %-10s %8s %10s %12s\n' "$action" "$w" "$(awk -v k="$k" 'BEGIN {printf "%.0f", k / 1024}')" \
            "$(awk '{printf "%.0f", $1 / 1024}' "$TMP/answer")"
    done
    # The cache path: analyze writing the whole analysis to a new cache
    # file, then map reading it back.
    for step in "analyze written" "map read"; do
        /usr/bin/time -f '%e %M' -o "$TMP/time" "$BIN" --action "${step%% *}" "$TREE" --cache "$TMP/cache" \
            >"$TMP/answer" 2>/dev/null || true
        read -r w k <"$TMP/time"
        printf '  %-10s %8s %10s %12s   (cache %s)\n' "${step%% *}" "$w" "$(awk -v k="$k" 'BEGIN {printf "%.0f", k / 1024}')" \
            "$(awk '{printf "%.0f", $1 / 1024}' "$TMP/answer")" "${step##* }"
    done
    echo "  cache file: $(du -m "$TMP"/cache/*.json 2>/dev/null | awk '{print $1}') MB"
fi

# ctags' function definitions (kind f) found by ours in the same file with
# the same name, over each folder of headers.
RECALL_DIRS=${RECALL_DIRS:-"/usr/include/fmt /usr/include/leveldb"}
echo
echo "ctags' C and C++ functions found by ours (file and name):"
for dir in $RECALL_DIRS; do
    [[ -d "$dir" ]] || { echo "  $dir: not installed"; continue; }
    ctags -R --sort=no --languages=C,C++ --language-force=C++ --kinds-C++=f --fields=+K -f "$TMP/tags" "$dir" 2>/dev/null
    "$BIN" --analyze "$dir" c cpp --json "$TMP/ours.json" >/dev/null
    python3 - "$dir" "$TMP/tags" "$TMP/ours.json" <<'PY'
import json, os, sys
root, tags, ours = sys.argv[1], sys.argv[2], sys.argv[3]
theirs = set()
for line in open(tags, encoding="utf-8", errors="replace"):
    if line.startswith("!_"):
        continue
    parts = line.rstrip("\n").split("\t")
    if len(parts) < 4:
        continue
    name, path = parts[0], os.path.relpath(parts[1], root)
    theirs.add((path, name.split("::")[-1]))
data = json.load(open(ours, encoding="utf-8"))
found = {(f["file"], f["name"]) for f in data.get("definitions", {}).get("functions", [])}
hit = len(theirs & found)
share = hit / len(theirs) if theirs else 1.0
# Ours names no operator (no "operator==" function): the share without them.
named = {t for t in theirs if not t[1].startswith("operator") and not t[1].startswith("__anon")}
named_share = len(named & found) / len(named) if named else 1.0
print(f"  {root}: {hit} of {len(theirs)} ({share:.2f}); without operators and unnamed: "
      f"{len(named & found)} of {len(named)} ({named_share:.2f}); ours has {len(found)}")
PY
done
