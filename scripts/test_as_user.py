#!/usr/bin/env python3
"""Runs the test programs once more as an ordinary user under umask 077, and
checks that the test runs left the machine as they found it.

The suite usually runs as root (CI, `sudo make test`) under umask 022, and a
test can pass only there: root reads a folder of mode 0, a file created
under umask 022 is readable by others. This run takes every ctest test of the
test programs (not the window tests, the page's tests or the build checks,
which neither read nor write as the user does) and runs it the way a user
with a private umask would:

  - as root: as root without the capabilities that override file modes,
    so a file's mode holds for it as for any user;
  - as anyone else: as themselves;

each with umask 077, its own private HOME and TMPDIR, and the environment
and working folder ctest would give it.

  test_as_user.py --snapshot FILE         record the machine's state
  test_as_user.py BUILD_DIR JOBS [FILE]   run; compare with FILE at the end

The state is the caller's umask and the mode and owner of /tmp, of $TMPDIR
and of each of their parents: a test that walked a chmod up from its own
folder once left /tmp at 0755, and no one but root could create files there.
"""

import concurrent.futures
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = re.compile(r"^(e2e|ui|build|structure)\.")


def watched_folders():
    roots = ["/tmp"]
    if os.environ.get("TMPDIR"):
        roots.append(os.environ["TMPDIR"])
    out = []
    for r in roots:
        p = os.path.abspath(r)
        while True:
            if p not in out:
                out.append(p)
            if p == "/":
                break
            p = os.path.dirname(p)
    return out


def machine_state():
    mask = os.umask(0o077)
    os.umask(mask)
    folders = {}
    for f in watched_folders():
        try:
            st = os.stat(f)
            folders[f] = [oct(st.st_mode & 0o7777), st.st_uid, st.st_gid]
        except OSError as e:
            folders[f] = str(e)
    return {"umask": oct(mask), "folders": folders}


def compare_state(path):
    with open(path) as f:
        before = json.load(f)
    after = machine_state()
    bad = []
    if before["umask"] != after["umask"]:
        bad.append(f"umask {before['umask']} -> {after['umask']}")
    for folder, was in before["folders"].items():
        now = after["folders"].get(folder)
        if now != was:
            bad.append(f"{folder}: {was} -> {now}")
    return bad


def property_of(test, name, default=None):
    for p in test.get("properties", []):
        if p["name"] == name:
            return p["value"]
    return default


def list_tests(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    tests = []
    for t in json.loads(out)["tests"]:
        if SKIP.match(t["name"]) or "command" not in t:
            continue
        env = property_of(t, "ENVIRONMENT", [])
        tests.append({
            "name": t["name"],
            "command": t["command"],
            "cwd": property_of(t, "WORKING_DIRECTORY", build),
            "env": dict(e.split("=", 1) for e in env if "=" in e),
            "timeout": float(property_of(t, "TIMEOUT", 1500) or 1500),
        })
    return tests


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--snapshot":
        with open(sys.argv[2], "w") as f:
            json.dump(machine_state(), f)
        return 0
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    jobs = max(1, int(sys.argv[2]))
    snapshot = sys.argv[3] if len(sys.argv) > 3 else None
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tests = list_tests(build)

    if os.geteuid() == 0:
        # Root keeps its user and loses the capabilities that override file
        # modes: a folder of mode 0 closes to it as to its owner anywhere.
        # (As another user the programs would need the build, the sources
        # and a Node.js they can reach; the set-up's pinned one lives in the
        # caller's home.)
        uid = gid = 0
        prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"]
        who = "as root without the capabilities that override file modes"
    else:
        uid, gid = os.geteuid(), os.getegid()
        prefix = []
        who = "as " + pwd.getpwuid(uid).pw_name
    print(f"== {len(tests)} tests {who}, umask 077", flush=True)

    top = tempfile.mkdtemp(prefix="tarnel-as-user-")
    os.chmod(top, 0o755)
    home = os.path.join(top, "home")
    tmp = os.path.join(top, "tmp")
    for d in (home, tmp):
        os.mkdir(d, 0o700)
        os.chown(d, uid, gid)

    def run(t):
        env = dict(os.environ)
        env.update({"HOME": home, "TMPDIR": tmp, "USER": pwd.getpwuid(uid).pw_name})
        env.update(t["env"])
        cmd = prefix + ["sh", "-c", 'umask 077 && exec "$@"', "sh"] + t["command"]
        start = time.monotonic()
        try:
            r = subprocess.run(cmd, cwd=t["cwd"], env=env, capture_output=True, text=True,
                               errors="replace", timeout=t["timeout"])
            rc, out = r.returncode, r.stdout + r.stderr
        except subprocess.TimeoutExpired as e:
            rc, out = "timeout", (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return t["name"], rc, out, time.monotonic() - start

    failed = []
    try:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            for name, rc, out, secs in pool.map(run, tests):
                if rc != 0:
                    failed.append(name)
                    print(f"FAILED {name} ({rc}, {secs:.1f} s)\n{out[-6000:]}", flush=True)
    finally:
        shutil.rmtree(top, ignore_errors=True)

    changed = compare_state(snapshot) if snapshot else []
    for c in changed:
        print(f"CHANGED by the test runs: {c}")
    if failed:
        print(f"== {len(failed)} of {len(tests)} failed {who}: {' '.join(failed)}")
    else:
        print(f"== all {len(tests)} passed {who}")
    return 1 if failed or changed else 0


if __name__ == "__main__":
    sys.exit(main())
