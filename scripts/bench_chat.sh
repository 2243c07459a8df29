#!/bin/sh
# How fast the window shows a long streamed answer: a 200 KB answer sent by a
# stand-in server in 2,000 pieces, the time until the page shows all of it
# against the stand-in's own sending time; then a 1 MB answer of Markdown
# with code, formulas, lists and tables, and how far the page is behind the
# stand-in at each tenth of it; the page's longest stall while a 1 MB answer
# streams at full speed in 7-character pieces (plain; with raw HTML and
# parted lists whose pieces do not all join; with link definitions and CRLF
# line ends; inside a raw element never closed; inside raw elements and a comment
# never closed, with CRLF line ends; one code block open for most of it; one
# table open for most of it; one bullet list open for most of it; 256 KB of one
# table with line breaks in its cells, with no leading pipes, right under a line
# of text, inside a list item; 1 MB of one table with line breaks in its cells),
# the longest stall and the time to draw it whole when a session holding such
# answers is loaded again, beside a bare WebKitGTK page showing cmark-gfm's HTML
# of the same answers (build/src/bench_bare_webview, built by `make bench`) (after the mixed Markdown; after the table; after the
# table with line breaks; after the table inside a list item; a session of
# eight answers of mixed Markdown of 200 KB to 1 MB, all drawn at once; before
# each such load, the pointer passing over the pane separator beside the long
# conversation, the Session menu opened and closed over it, and the
# conversation let go for a new session; before the first, the Shell tab first
# shown beside it and its terminal resized, the Wiki and Editor tabs first shown
# with a page and a file opened, more opened, the tabs switched and the code
# editor's files closed), and while a
# 1 MiB message is sent; then real documents converted to Markdown by pandoc
# (the bash, git-config, pandoc and tmux manual pages, with their "<!-- -->"
# lines between lists; git-config and tmux again under a line naming `<pre>`)
# and highlight.js's CHANGES.md where ui/node_modules holds it, each streamed as
# the only answer of a new session and that session loaded again, beside the
# bare page (BENCH_DOCUMENTS=man:curl,html:PATH,rst:PATH,md:PATH,pre:man:NAME for
# others). A session not drawn whole within BENCH_DRAW_LIMIT seconds (900) is
# reported with the share of it drawn, and the bench goes on. BENCH_STALLS_ONLY=1 runs only the stall figures
# (BENCH_STALLS=raw,message only those whose names hold one of the words);
# BENCH_RATIOS_ONLY=1 only the two streamed answers' times against the stand-in's.
# Prints figures; not a test.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
xvfb=$(command -v xvfb-run || true)
driver=$(command -v WebKitWebDriver || true)
if [ -z "$xvfb" ] || [ -z "$driver" ] || ! command -v python3 >/dev/null; then
    echo "bench_chat: xvfb-run, WebKitWebDriver or python3 missing; skipped"
    exit 0
fi
if [ ! -x "$build/tarnel" ]; then
    echo "bench_chat: $build/tarnel not built; run make first"
    exit 1
fi
exec python3 "$root/src/tests/e2e/test_chat.py" --bench --binary "$build/tarnel" --driver "$driver" \
    --xvfb-run "$xvfb" --out-dir "$build"
