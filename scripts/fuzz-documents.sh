#!/usr/bin/env bash
# A long random-mutation run of the mail and Word readers under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/fuzz-documents.sh [iterations] [seed]
#
# The test run makes a short pass with a fixed seed; this one runs as many
# iterations as asked (default 200000) with the given seed (default: a new
# one, printed, so a failure can be repeated).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
ITERATIONS=${1:-200000}
SEED=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
JOBS=${JOBS:-2}

make configure BUILD_DIR="$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target mavo_ai_core_document_asan_tests
echo "fuzz-documents: $ITERATIONS iterations, seed $SEED"
TARNEL_FUZZ_ITERATIONS=$ITERATIONS TARNEL_FUZZ_SEED=$SEED \
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  "$BUILD_DIR/mavo-ai-core/mavo_ai_core_document_asan_tests" --gtest_filter='DocumentMutation.*'
