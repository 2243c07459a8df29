#!/usr/bin/env bash
# Times the grep and glob tools against ripgrep and fd on the same trees, in
# the same run: plain alternating runs, medians and ratios (ours / theirs).
#
#   scripts/bench_tools.sh [BUILD_DIR] [RUNS]
#
# Trees: /usr/include, and a generated corpus (about 300 MB of text in a git
# work tree with .gitignore and .ignore rules) in a temporary folder.
# ripgrep and fd-find are only needed here: apt-get install ripgrep fd-find
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-5}
CORPUS_MB=${CORPUS_MB:-300}
GREP_BIN="$BUILD/mavo-ai-core/bench_tools_grep"
GLOB_BIN="$BUILD/mavo-ai-core/bench_tools_glob"

for b in "$GREP_BIN" "$GLOB_BIN"; do
    [[ -x $b ]] || { echo "missing $b: cmake --build $BUILD --target bench_tools_grep bench_tools_glob" >&2; exit 1; }
done
RG=$(command -v rg || true)
FD=$(command -v fdfind || command -v fd || true)
[[ -n $RG ]] || echo "ripgrep (rg) is not installed: apt-get install ripgrep; grep figures will have no reference"
[[ -n $FD ]] || echo "fd is not installed: apt-get install fd-find; glob figures will have no reference"

TMP=$(mktemp -d "${TMPDIR:-/tmp}/bench-tools-XXXXXX")
trap 'rm -rf "$TMP"' EXIT
CORPUS="$TMP/corpus"

echo "generating a corpus of about ${CORPUS_MB} MB in $CORPUS ..."
python3 - "$CORPUS" "$CORPUS_MB" <<'PY'
import os, random, sys
root, mb = sys.argv[1], int(sys.argv[2])
random.seed(42)
words = ("alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega render parse value index "
         "buffer stream token client server module config handler result error return static struct").split()
os.makedirs(root)
os.system(f"git init -q '{root}'")
with open(os.path.join(root, ".gitignore"), "w") as f:
    f.write("build/\n*.tmp\n")
with open(os.path.join(root, ".ignore"), "w") as f:
    f.write("vendor/\n")
target = mb * 1024 * 1024
written, n = 0, 0
lines = [" ".join(random.choice(words) for _ in range(random.randint(3, 14))) for _ in range(20000)]
while written < target:
    d = os.path.join(root, f"pkg{n % 40}", f"mod{n % 13}")
    if n % 17 == 0: d = os.path.join(root, "build", f"b{n % 5}")
    if n % 23 == 0: d = os.path.join(root, "vendor", f"v{n % 5}")
    os.makedirs(d, exist_ok=True)
    body = "\n".join(random.choice(lines) for _ in range(random.randint(500, 4000))) + "\n"
    if n % 97 == 0:
        body += f"fn handle_needle{n}(x) {{ return NEEDLE_7f3a; }}\n"
    name = f"file{n}.tmp" if n % 29 == 0 else f"file{n}.src"
    with open(os.path.join(d, name), "w") as f:
        f.write(body)
    written += len(body)
    n += 1
print(f"{n} files, {written // (1024 * 1024)} MB")
PY
sync

now_ms() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.1f\n", (a[NR/2]+a[NR/2+1])/2}'; }

# bench NAME OURS_CMD THEIRS_CMD: RUNS alternating runs of each, wall time in ms.
bench() {
    local name=$1 ours=$2 theirs=$3
    local o=() t=()
    # One warm-up each so both read from the page cache.
    eval "$ours" >/dev/null 2>&1 || true
    [[ -n $theirs ]] && { eval "$theirs" >/dev/null 2>&1 || true; }
    for ((i = 0; i < RUNS; i++)); do
        local s e
        s=$(now_ms); eval "$ours" >/dev/null 2>&1; e=$(now_ms); o+=($(( (e - s) / 1000000 )))
        if [[ -n $theirs ]]; then
            s=$(now_ms); eval "$theirs" >/dev/null 2>&1 || true; e=$(now_ms); t+=($(( (e - s) / 1000000 )))
        fi
    done
    local mo mt
    mo=$(printf '%s\n' "${o[@]}" | median)
    if [[ -n $theirs ]]; then
        mt=$(printf '%s\n' "${t[@]}" | median)
        printf '%-44s ours %8s ms   ref %8s ms   ratio %s\n' "$name" "$mo" "$mt" \
            "$(awk -v a="$mo" -v b="$mt" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
    else
        printf '%-44s ours %8s ms   (no reference tool)\n' "$name" "$mo"
    fi
}

echo
echo "what each side finds (ours first):"
"$GREP_BIN" "$CORPUS" NEEDLE_7f3a --literal
[[ -n $RG ]] && echo "rg: $("$RG" -c --no-messages NEEDLE_7f3a "$CORPUS" | wc -l) files"
"$GLOB_BIN" /usr/include '**/stdio.h'
[[ -n $FD ]] && echo "fd: $("$FD" -t f -g stdio.h /usr/include | wc -l) files"
echo
# Figures on a shared machine are only as good as its load: say what it was.
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "medians of $RUNS alternating runs (wall time, ms); load average $(load), $(nproc) processors:"
RGC=""; [[ -n $RG ]] && RGC="$RG --no-messages -n"
bench "grep literal, corpus"        "'$GREP_BIN' '$CORPUS' NEEDLE_7f3a --literal" "${RGC:+$RGC -F NEEDLE_7f3a '$CORPUS'}"
bench "grep regex, corpus"          "'$GREP_BIN' '$CORPUS' 'handle_needle[0-9]+\\(x\\)'" "${RGC:+$RGC 'handle_needle[0-9]+\\(x\\)' '$CORPUS'}"
bench "grep literal, /usr/include"  "'$GREP_BIN' /usr/include zzq_never_there --literal" "${RGC:+$RGC -F zzq_never_there /usr/include}"
bench "grep regex, /usr/include"    "'$GREP_BIN' /usr/include 'define\\s+ZZQ_[A-Z]+_NEVER'" "${RGC:+$RGC 'define\\s+ZZQ_[A-Z]+_NEVER' /usr/include}"
# Alternatives leave no text that every match must hold: the engine alone.
bench "grep regex, no required text, /usr/include" "'$GREP_BIN' /usr/include 'ZZQ_[A-Z]+|QQZ_NEVER'" "${RGC:+$RGC 'ZZQ_[A-Z]+|QQZ_NEVER' /usr/include}"
FDC=""; [[ -n $FD ]] && FDC="$FD -t f"
bench "glob **/stdio.h, /usr/include" "'$GLOB_BIN' /usr/include '**/stdio.h'" "${FDC:+$FDC -g stdio.h /usr/include}"
bench "glob **/file1234.src, corpus"  "'$GLOB_BIN' '$CORPUS' '**/file1234.src'" "${FDC:+$FDC -g file1234.src '$CORPUS'}"
echo "load average at the end: $(load)"
