#!/usr/bin/env python3
"""A window test killed outright (as a time-out kills it) leaves nothing
running: its display, its driver and the program all end with it. A stand-in
test process starts the harness's helpers and the program, and is killed with
SIGKILL; every process it started must end.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

import harness
from harness import check

CHILD = r"""
import os, sys, time
sys.path.insert(0, sys.argv[1])
import harness
sys.argv = sys.argv[1:]
harness.parse_standard_args()
h = harness.Harness()
s = h.start()
pids = [h.driver.xvfb.pid, h.driver.proc.pid]
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            if ("HOME=" + h.home).encode() + b"\0" in f.read() and int(pid) not in pids and int(pid) != os.getpid():
                pids.append(int(pid))
    except OSError:
        pass
print(h.home, *pids, flush=True)
while True:
    time.sleep(3600)
"""


def ended(pid):
    """Gone, or dead and waiting for its new parent to collect it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (OSError, IndexError):
        return True


def main():
    args = harness.parse_standard_args()
    argv = ["--binary", args.binary, "--driver", args.driver, "--xvfb-run", args.xvfb_run, "--out-dir", args.out_dir]
    test = subprocess.Popen([sys.executable, "-c", CHILD, os.path.dirname(os.path.abspath(__file__))] + argv,
                            stdout=subprocess.PIPE, text=True, preexec_fn=harness.dies_with_this_process())
    line = test.stdout.readline().split()
    check(len(line) >= 4, f"the stand-in test started a display, a driver and the program: {line}")
    home, pids = (line[0], [int(p) for p in line[1:]]) if line else (None, [])
    test.send_signal(signal.SIGKILL)
    test.wait()
    # The limit only bounds a hang.
    deadline = time.time() + 60
    while time.time() < deadline and not all(ended(p) for p in pids):
        time.sleep(0.1)
    left = [p for p in pids if not ended(p)]
    check(not left, f"nothing the killed test started is left running: {left}")
    for p in left:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if home:
        shutil.rmtree(home, ignore_errors=True)
    if harness.FAILURES:
        print(f"{len(harness.FAILURES)} check(s) failed")
        sys.exit(1)
    print("all end-to-end checks passed")


if __name__ == "__main__":
    main()
