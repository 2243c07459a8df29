#!/usr/bin/env bash
# Prints the benchmark figures; not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
for b in scripts/bench_*.sh; do
  [ -f "$b" ] || continue
  echo "== $b"
  bash "$b"
done
