#!/usr/bin/env bash
# Wiki scan: a generated 10,000-page wiki scanned into a fresh index against
# inserting the same rows; then an unchanged re-scan.
set -euo pipefail
cd "$(dirname "$0")/.."
build/mavo-ai-core/bench_wiki_scan "${1:-10000}"
# Unified search latency on the same kind of wiki, beside the bare FTS5 MATCH.
build/mavo-ai-core/bench_wiki_search "${1:-10000}"
# Write-back on one large page (about 900 KB) inside a generated wiki: its
# anchoring and a single block write should cost in proportion to the page.
build/mavo-ai-core/bench_wiki_writeback "${2:-2000}" 900
# Chinese words found anywhere in a sentence, against a substring search over
# the same files, and the search's medians beside bare FTS5 on the same index.
build/mavo-ai-core/bench_wiki_cjk "${3:-4000}"
