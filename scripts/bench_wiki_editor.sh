#!/usr/bin/env bash
# The Wiki tab's block editor on large generated pages (every block anchored,
# the common kinds, CJK, emoji and escapes; two smaller ones also with inline
# formulas, which the editor draws one by one with React) under jsdom: the
# page-to-document and document-to-page conversion times per page size, and
# the time to open each page in the editor (conversion and the editor's
# first render) and then to load its remaining blocks. jsdom is much slower
# than the window's engine; the figures show where the time goes and how it
# grows with the page. Takes several minutes.
#
#   scripts/bench_wiki_editor.sh [SIZES_KB [FORMULA_SIZES_KB]]   (default 100,200,900 and 100,200)
set -euo pipefail
cd "$(dirname "$0")/../ui"
[[ -d node_modules ]] || { echo "ui/node_modules missing: run scripts/setup.sh" >&2; exit 1; }
WIKI_BENCH_KB=${1:-100,200,900} WIKI_BENCH_FORMULA_KB=${2-100,200} npx vitest run --config bench/wiki.config.ts 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' | grep -E '^(conversion|open|change) '
