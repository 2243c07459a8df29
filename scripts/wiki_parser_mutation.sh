#!/usr/bin/env bash
# The page parser's long mutation run under AddressSanitizer and UBSan:
#   scripts/wiki_parser_mutation.sh [SECONDS] [SEED]
# Mutates Debian's Markdown documentation, the project's Markdown and the
# parser's built-in snippets for SECONDS (default 600) from SEED (default: a
# random one, printed). A fault stops the run with the sanitizer's report;
# the input that caused it is kept in build/wiki-mutation-crash.md, and the
# slowest input for its size in build/wiki-mutation-slowest.md.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
seed=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
bin=build/mavo-ai-core/wiki_parser_mutation
[ -x "$bin" ] || { echo "build first: make build (the mutation run is built with the tests)" >&2; exit 1; }
echo "seed $seed, $seconds s"
last=build/wiki-mutation-last.md
if WIKI_MUTATION_LAST=$last WIKI_MUTATION_SLOWEST=build/wiki-mutation-slowest.md ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   "$bin" --seed "$seed" --seconds "$seconds" /usr/share/doc mavo-ai-core/tests README.md resources; then
  rm -f "$last"
else
  mv "$last" build/wiki-mutation-crash.md
  echo "the input that failed: build/wiki-mutation-crash.md (seed $seed)" >&2
  exit 1
fi
