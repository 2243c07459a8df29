#!/usr/bin/env bash
# Builds and runs the JSON record-reader benchmark: ~20 MB of session-like
# JSON Lines read by our record reader and by Python's json.loads.
# Usage: scripts/bench_json.sh [--mb N] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tarnel-ccache}"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build build --target bench_json_read >/dev/null
exec build/mavo-base/bench_json_read "$@"
