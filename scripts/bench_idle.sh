#!/bin/sh
# The idle program's CPU on every tab: the real window under Xvfb with a
# stand-in model, all its processes (the program, WebKit's web and network
# processes, the shell) over IDLE_SECONDS (60 by default) per state, in
# percent of one core, and their resident memory. IDLE_STATES picks some
# states (e.g. "chat,shell").
# Prints figures; not a test.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
xvfb=$(command -v xvfb-run || true)
driver=$(command -v WebKitWebDriver || true)
if [ -z "$xvfb" ] || [ -z "$driver" ] || ! command -v python3 >/dev/null; then
    echo "bench_idle: xvfb-run, WebKitWebDriver or python3 missing; skipped"
    exit 0
fi
if [ ! -x "$build/tarnel" ]; then
    echo "bench_idle: $build/tarnel not built; run make first"
    exit 1
fi
exec python3 "$root/src/tests/e2e/bench_idle.py" --binary "$build/tarnel" --driver "$driver" \
    --xvfb-run "$xvfb" --out-dir "$build"
