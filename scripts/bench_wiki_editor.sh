#!/usr/bin/env bash
# The Wiki tab's block editor on large generated pages (every block anchored,
# the common kinds, CJK, emoji and escapes; two smaller ones also with inline
# formulas, which the editor draws one by one with React) under jsdom: the
# page-to-document and document-to-page conversion times per page size, and
# the time to open each page in the editor (conversion and the editor's
# first render) and then to load its remaining blocks. jsdom is much slower
# than the window's engine; the figures show where the time goes and how it
# grows with the page. Then the same in the real window (build/tarnel under
# Xvfb): the time from the click on a page until the editor shows its first
# block and until it holds its last one, and the longest stretch in which
# the window did not answer. Takes several minutes.
#
#   scripts/bench_wiki_editor.sh [SIZES_KB [FORMULA_SIZES_KB [WINDOW_SIZES_KB [WINDOW_FORMULA_SIZES_KB]]]]
#   (default 100,200,900 and 100,200 under jsdom; 100,900 and 100,900 in the window)
#   WIKI_BENCH_WINDOW=0 leaves the window out.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here/ui"
[[ -d node_modules ]] || { echo "ui/node_modules missing: run scripts/setup.sh" >&2; exit 1; }
WIKI_BENCH_KB=${1:-100,200,900} WIKI_BENCH_FORMULA_KB=${2-100,200} npx vitest run --config bench/wiki.config.ts 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' | grep -E '^(conversion|open|change) '
[[ "${WIKI_BENCH_WINDOW:-1}" == 1 ]] || exit 0
binary="$here/build/tarnel"
[[ -x "$binary" ]] || { echo "build/tarnel missing: run make build" >&2; exit 1; }
driver=$(command -v WebKitWebDriver) || { echo "WebKitWebDriver missing: run scripts/setup.sh" >&2; exit 1; }
xvfb=$(command -v xvfb-run) || { echo "xvfb-run missing: run scripts/setup.sh" >&2; exit 1; }
python3 "$here/src/tests/e2e/bench_wiki_window.py" --binary "$binary" --driver "$driver" --xvfb-run "$xvfb" \
    --out-dir "$here/build" --kb "${3:-100,900}" --formula-kb "${4-100,900}"
