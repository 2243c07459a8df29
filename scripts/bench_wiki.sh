#!/usr/bin/env bash
# Wiki scan: a generated 10,000-page wiki scanned into a fresh index against
# inserting the same rows; then an unchanged re-scan.
set -euo pipefail
cd "$(dirname "$0")/.."
build/mavo-ai-core/bench_wiki_scan "${1:-10000}"
