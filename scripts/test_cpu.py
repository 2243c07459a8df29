#!/usr/bin/env python3
"""Processor time of every ctest test, children included.

Runs the tests ctest knows (same commands, working folders and environment,
several at a time like `ctest -j`) and records for each the user and system
time of every process it started. Each test runs under a small keeper that is
made the "child subreaper" of its subtree, so processes that outlive their
parent (daemons, web processes, a display server) are reaped by it and counted
too, which ctest's own wait does not do.

  scripts/test_cpu.py [--build-dir build] [-j 3] [-R regex] [-E regex]
                      [--top 40] [--record file.tsv]

Prints the tests by processor seconds, the totals by kind, and the load
average at the start and end (figures taken on a busy machine only compare
with figures taken at a similar load).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time

import reaped


def keeper(job_json: str) -> int:
    """Runs one test command; prints one JSON line with its processor time."""
    job = json.loads(job_json)
    env = dict(os.environ)
    env.update(job["env"])
    out = open(job["log"], "wb")
    try:
        r = reaped.run(job["command"], timeout=job["timeout"], kill_left=True, cwd=job["cwd"], env=env,
                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    except OSError as e:
        out.write(f"cannot start: {e}\n".encode())
        r = {"rc": 127, "wall": 0.0, "user": 0.0, "sys": 0.0, "left": 0}
    print(json.dumps(r))
    return 0


def list_tests(build_dir, include, exclude):
    args = ["ctest", "--test-dir", build_dir, "--show-only=json-v1"]
    if include:
        args += ["-R", include]
    if exclude:
        args += ["-E", exclude]
    info = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
    tests = []
    for t in info.get("tests", []):
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if props.get("DISABLED") or "command" not in t:
            continue
        env = {}
        for item in props.get("ENVIRONMENT", []):
            k, _, v = item.partition("=")
            env[k] = v
        tests.append({
            "name": t["name"],
            "command": t["command"],
            "cwd": props.get("WORKING_DIRECTORY") or build_dir,
            "env": env,
            "processors": int(props.get("PROCESSORS", 1)),
            "timeout": float(props.get("TIMEOUT", 1500)),
            "will_fail": bool(props.get("WILL_FAIL", False)),
        })
    return tests


def kind_of(test):
    name = test["name"]
    if "." in name and name.split(".", 1)[0] in ("e2e", "ui", "structure", "wiki", "tsan"):
        return name.split(".", 1)[0]
    exe = os.path.basename(test["command"][0])
    return exe


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--keeper":
        return keeper(sys.argv[2])
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("-j", type=int, default=3)
    ap.add_argument("-R", dest="include")
    ap.add_argument("-E", dest="exclude")
    ap.add_argument("--top", type=int, default=40)
    ap.add_argument("--record", help="write every test's figures here (tab-separated)")
    args = ap.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    tests = list_tests(build_dir, args.include, args.exclude)
    if not tests:
        print("no tests", file=sys.stderr)
        return 1
    # Longest first, as ctest orders them once it has timings.
    cost = {}
    cost_file = os.path.join(build_dir, "Testing", "Temporary", "CTestCostData.txt")
    if os.path.exists(cost_file):
        with open(cost_file) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    cost[parts[0]] = float(parts[2])
    logs = os.path.join(build_dir, "Testing", "test_cpu")
    walls_file = os.path.join(logs, "walls.txt")
    if os.path.exists(walls_file):
        with open(walls_file) as f:
            for line in f:
                name, _, wall = line.rstrip("\n").rpartition("\t")
                if name:
                    cost[name] = float(wall)
    tests.sort(key=lambda t: -cost.get(t["name"].split("  # ", 1)[0], cost.get(t["name"], 0.0)))
    os.makedirs(logs, exist_ok=True)

    lock = threading.Condition()
    free = [args.j]
    queue = list(tests)
    results = []
    load_start = loadavg()
    started = time.monotonic()

    def run(test, need):
        job = dict(test)
        base = re.sub(r"[^A-Za-z0-9_.-]", "_", test["name"].split("  # ", 1)[0])[:150]
        job["log"] = os.path.join(logs, base + ".log")
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--keeper", json.dumps(job)],
                             capture_output=True, text=True)
        try:
            r = json.loads(out.stdout.strip().splitlines()[-1])
        except (IndexError, ValueError):
            r = {"rc": "keeper failed", "wall": 0.0, "user": 0.0, "sys": 0.0, "left": 0}
        # Parameterised tests carry their parameter's bytes after "  # ".
        r["name"] = test["name"].split("  # ", 1)[0]
        r["kind"] = kind_of(test)
        ok = (r["rc"] == 0) != test["will_fail"] if isinstance(r["rc"], int) else False
        r["ok"] = ok
        with lock:
            results.append(r)
            free[0] += need
            done = len(results)
            if not ok:
                print(f"  FAILED {test['name']} ({r['rc']}), log {job['log']}", file=sys.stderr)
            if done % 100 == 0 or done == len(tests):
                print(f"  {done}/{len(tests)} done, {time.monotonic() - started:.0f} s", file=sys.stderr)
            lock.notify_all()

    threads = []
    with lock:
        while queue:
            # The first queued test that fits; a wide one waits for its slots.
            pick = None
            for i, t in enumerate(queue):
                need = min(t["processors"], args.j)
                if need <= free[0]:
                    pick = i
                    break
            if pick is None:
                lock.wait()
                continue
            t = queue.pop(pick)
            need = min(t["processors"], args.j)
            free[0] -= need
            th = threading.Thread(target=run, args=(t, need))
            th.start()
            threads.append(th)
    for th in threads:
        th.join()
    wall = time.monotonic() - started
    load_end = loadavg()

    for r in results:
        r["cpu"] = r["user"] + r["sys"]
    results.sort(key=lambda r: -r["cpu"])
    total = sum(r["cpu"] for r in results)
    print(f"{'processor s':>11} {'wall s':>8}  test")
    for r in results[:args.top]:
        mark = "" if r["ok"] else "  FAILED"
        extra = f"  ({r['left']} left running)" if r["left"] else ""
        print(f"{r['cpu']:11.1f} {r['wall']:8.1f}  {r['name']}{mark}{extra}")
    kinds = {}
    for r in results:
        k = kinds.setdefault(r["kind"], [0, 0.0])
        k[0] += 1
        k[1] += r["cpu"]
    print("by kind:")
    for k, (n, c) in sorted(kinds.items(), key=lambda kv: -kv[1][1]):
        print(f"{c:11.1f}  {k} ({n} tests)")
    failed = [r["name"] for r in results if not r["ok"]]
    print(f"total: {len(results)} tests, processor {total:.1f} s ({total / 60:.1f} min), "
          f"wall {wall:.1f} s, -j {args.j}, load {load_start} at start, {load_end} at end"
          + (f", {len(failed)} failed: {' '.join(failed)}" if failed else ""))
    for r in results:
        cost[r["name"]] = r["wall"]
    with open(walls_file, "w") as f:
        for name, wall in cost.items():
            f.write(f"{name}\t{wall:.2f}\n")
    if args.record:
        with open(args.record, "w") as f:
            f.write("test\tprocessor_s\tuser_s\tsystem_s\twall_s\tresult\n")
            for r in results:
                f.write(f"{r['name']}\t{r['cpu']:.2f}\t{r['user']:.2f}\t{r['sys']:.2f}\t{r['wall']:.2f}\t{r['rc']}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
