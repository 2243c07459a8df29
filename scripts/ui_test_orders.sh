#!/usr/bin/env bash
# The page's tests with their files in other orders, all in one worker: a
# file that leaves something behind for the next shows up whichever file
# comes after it. Runs the suite once per seed with its files (and the tests
# within them) shuffled, then once with the files in reverse order. For a
# developer; `make test` runs the suite once, in its usual order.
#   scripts/ui_test_orders.sh [SEED...]     (default seeds: 1 2 3)
set -uo pipefail
cd "$(dirname "$0")/../ui"
export PATH="${TARNEL_NODE_DIR:-$HOME/.cache/tarnel-node}/bin:$PATH"
[ $# -gt 0 ] || set -- 1 2 3
vitest=(node --single-threaded-gc node_modules/vitest/vitest.mjs run --pool forks --maxWorkers 1)
failed=()
for seed in "$@"; do
  echo "== files shuffled, seed $seed"
  "${vitest[@]}" --sequence.shuffle --sequence.seed "$seed" || failed+=("seed $seed")
done
echo "== files in reverse order"
TARNEL_UI_FILES=reverse "${vitest[@]}" || failed+=("reverse")
if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed: ${failed[*]}"
  exit 1
fi
echo "== every order passed"
