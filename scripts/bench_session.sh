#!/usr/bin/env bash
# Builds and runs the session-load benchmark: a session file of 100,000
# entries (about 50 MB) read by the session store and, in alternating runs,
# by Python's json.loads. Prints the medians and the ratio.
# Usage: scripts/bench_session.sh [--entries N] [--runs N] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tarnel-ccache}"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build build --target bench_session_load >/dev/null
exec build/mavo-ai-core/bench_session_load "$@"
