#!/usr/bin/env python3
"""Runs a command as the "child subreaper" of everything it starts.

A process whose parent ends first (a browser left by the WebDriver that
started it, a web process of a program that has exited) is handed to the
nearest subreaper above it, or else to init, whose children's processor time
nobody here sees. Under this runner such processes are handed here instead,
reaped the moment they end, as init would (a test waiting for a killed
process to be gone must see it gone), and counted.

  reaped.py RECORD COMMAND [ARGS...]

writes "USER SYSTEM" (seconds, every process of the command) to RECORD and
exits with the command's status; the command keeps this process's input and
output.
"""

import ctypes
import os
import resource
import signal
import subprocess
import sys
import threading
import time

PR_SET_CHILD_SUBREAPER = 36
# How long processes left behind by the command get to end on their own.
LEFT_GRACE_S = 10.0


def run(argv, timeout=None, kill_left=False, **popen):
    """Runs `argv` (Popen's keywords as given) and waits for it and for what
    it leaves behind. A time-out kills the command's process group (give
    start_new_session=True with it). Processes still running after the grace
    are killed with kill_left, else left as they are (a leak, not counted).
    Returns {"rc", "wall", "user", "sys", "left"}; rc is "timeout" after a
    time-out. Raises OSError when the command cannot start."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    start = time.monotonic()
    child = subprocess.Popen(argv, **popen)
    timed_out = []

    def stop():
        timed_out.append(True)
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
    timer = threading.Timer(timeout, stop) if timeout else None
    if timer:
        timer.start()
    rc = None
    while rc is None:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            break
        if pid == child.pid:
            rc = os.waitstatus_to_exitcode(status)
    if timer:
        timer.cancel()
    if timed_out:
        rc = "timeout"
    wall = time.monotonic() - start
    left = 0
    grace = time.monotonic() + LEFT_GRACE_S
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid:
            continue
        if time.monotonic() > grace:
            if not kill_left:
                break
            # Still running after the command ended: stop the ones handed
            # here (each by its id) and count them.
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        with open(f"/proc/{entry}/stat") as f:
                            ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    except (OSError, ValueError, IndexError):
                        continue
                    if ppid == os.getpid():
                        left += 1
                        try:
                            os.kill(int(entry), signal.SIGKILL)
                        except OSError:
                            pass
            grace = float("inf")
        time.sleep(0.05)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return {"rc": rc, "wall": wall, "user": usage.ru_utime, "sys": usage.ru_stime, "left": left}


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    record, argv = sys.argv[1], sys.argv[2:]
    try:
        r = run(argv)
    except OSError as e:
        print(f"{argv[0]}: {e}", file=sys.stderr)
        r = {"rc": 127, "user": 0.0, "sys": 0.0}
    with open(record, "w") as f:
        f.write(f"{r['user']:.1f} {r['sys']:.1f}\n")
    rc = r["rc"]
    return rc if rc >= 0 else 128 - rc


if __name__ == "__main__":
    sys.exit(main())
