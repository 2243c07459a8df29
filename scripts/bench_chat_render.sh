#!/usr/bin/env bash
# The chat view's time per frame while a 1 MB answer streams in (real React,
# Markdown, sanitising and highlighting under jsdom; formulas are text): printed at
# each tenth of the answer, flat when a frame's cost does not grow with the
# answer's length. jsdom is much slower than the window's engine, so the
# shape of the figures matters, not their size. Takes a few minutes.
#
#   scripts/bench_chat_render.sh [ANSWER_BYTES]
set -euo pipefail
cd "$(dirname "$0")/../ui"
[[ -d node_modules ]] || { echo "ui/node_modules missing: run scripts/setup.sh" >&2; exit 1; }
ANSWER_BYTES=${1:-1048576} npx vitest run --config bench/vitest.config.ts 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' | awk '/^(answer \(|answer to HTML|cutting alone|one paragraph)/ {show = 1} /^(stdout|.*✓)/ {show = 0} show'
