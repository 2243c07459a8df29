#!/bin/sh
# The shared shell in the window: the shell tool's time for 2 MB and 20 MB of
# output against the same commands in a plain pseudo-terminal (script -qc),
# as a ratio; the Shell tab's keystroke echo, a 200 MB flood typed into it
# (longest page stall, output read times); the program's memory per kind of
# process (the program, WebKit's web and network processes, the rest) at its
# peaks and after the floods; and the program's idle CPU on every tab
# (IDLE_SECONDS each, 60 by default; 0 leaves them out). Prints figures; not
# a test.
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
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# The shell session alone (what the agent's shell tool waits on), without
# the window: alternating runs against script -qc, medians and the median of
# the pairs' ratios.
if [ -x "$build/src/bench_shell_command" ]; then
    python3 - "$build/src/bench_shell_command" <<'PY'
import statistics, subprocess, sys, time
ours = sys.argv[1]
def timed(argv):
    t = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=False)
    return time.perf_counter() - t
for name, command, runs in (("2 MB", "seq 1 300000", 5), ("20 MB", "yes | head -c 20000000; echo TAIL", 3)):
    a, b = [], []
    for _ in range(runs):
        a.append(timed([ours, command]))
        b.append(timed(["script", "-qc", command, "/dev/null"]))
    ratios = [x / y for x, y in zip(a, b)]
    print(f"shell session, {name} ({command}): {statistics.median(a):.2f} s, plain pty (script -qc) "
          f"{statistics.median(b):.2f} s, ratio {statistics.median(ratios):.1f}x (medians of {runs})")
PY
fi
exec python3 "$root/src/tests/e2e/test_terminal.py" --bench --binary "$build/tarnel" --driver "$driver" \
    --xvfb-run "$xvfb" --out-dir "$build"
