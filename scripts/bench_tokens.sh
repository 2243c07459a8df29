#!/usr/bin/env bash
# Builds and runs the token-count benchmark: ~10 MB of mixed-language text
# counted by our cl100k_base encoder and by the npm package's reference
# encoder under node. Usage: scripts/bench_tokens.sh [--mb N]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tarnel-ccache}"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build build --target bench_cl100k_count >/dev/null
exec build/mavo-base/bench_cl100k_count "$(command -v node)" "$PWD/mavo-base/tokenizer" "$@"
