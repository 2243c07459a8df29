#!/bin/sh
# The shared shell in the window: the shell tool's time for 2 MB and 20 MB of
# output against the same commands in a plain pseudo-terminal (script -qc),
# as a ratio; the Shell tab's keystroke echo, a 200 MB flood typed into it
# (longest page stall, output read times, peak memory); and the program's
# idle CPU on every tab (IDLE_SECONDS each, 60 by default). Prints figures;
# not a test.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
xvfb=$(command -v xvfb-run || true)
driver=$(command -v WebKitWebDriver || true)
if [ -z "$xvfb" ] || [ -z "$driver" ] || ! command -v python3 >/dev/null || ! command -v script >/dev/null; then
    echo "bench_terminal: xvfb-run, WebKitWebDriver, script or python3 missing; skipped"
    exit 0
fi
if [ ! -x "$build/tarnel" ]; then
    echo "bench_terminal: $build/tarnel not built; run make first"
    exit 1
fi
exec python3 "$root/src/tests/e2e/test_terminal.py" --bench --binary "$build/tarnel" --driver "$driver" \
    --xvfb-run "$xvfb" --out-dir "$build"
