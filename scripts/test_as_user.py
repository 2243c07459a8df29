#!/usr/bin/env python3
"""Runs the test programs once more as an ordinary user under umask 077, and
checks that the test runs left the machine as they found it.

The suite usually runs as root (CI, `sudo make test`) under umask 022, and a
test can pass only there: root reads a folder of mode 0, a file created
under umask 022 is readable by others, a test's `geteuid() == 0` branch is
the only one taken. This run takes every ctest test of the test programs
(not the window tests, the page's tests or the build checks, which neither
read nor write as the user does) and runs it as a user would:

  - as root: as the user nobody, in a private mount namespace where the
    source and build trees and the Node.js the tests use are bound at their
    own paths within its reach (a folder on the way it cannot pass, root's
    home say, is covered there by an empty one), with a /tmp of its own. No
    mode or owner on the machine changes, and the mounts die with the run.
    Where that cannot be done (no unshare, no user nobody, a tree closed to
    others, as a clone made under umask 077 is) it runs as root without the
    capabilities that override file modes, and its first line says why;
  - as anyone else: as themselves;

each with umask 077, its own private HOME and TMPDIR, a clean environment
(a PATH of the system's folders, and ctest's variables for the test), and
ctest's working folder. A test that skips is listed with its reason.

  test_as_user.py --snapshot FILE         record the machine's state, make
                                          the run's own temporary folder and
                                          print its path
  test_as_user.py BUILD_DIR JOBS [FILE]   run; compare with FILE at the end
                                          (TARNEL_AS_USER_TESTS=REGEX: only
                                          the ctest tests it finds)

The state is the caller's umask and the mode and owner of /tmp, of $TMPDIR
and of each of their parents: a test that walked a chmod up from its own
folder once left /tmp at 0755, and no one but root could create files there.

What the tests leave behind fails the run too, each named, where it is
certainly theirs: a file or folder left in the run's own temporary folder
(the caller's run gets it as TMPDIR, this run one of its own), a process
still running that either run started (each carries the variable
TARNEL_TEST_RUN, the run's folder, in its environment; the caller's run is
given it with TMPDIR), ended by its id, and a new entry of /tmp or of its X
displays' folder that the user nobody owns (when this run was nobody's) or
that is named as the tests name what they make. Other programs on the
machine make and keep files in /tmp meanwhile (a desktop, a browser,
another run of these tests): any other new entry is only reported, a line
each.
"""

from concurrent.futures import ThreadPoolExecutor
import ctypes
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = re.compile(r"^(e2e|ui|build|structure)\.")
# GoogleTest's account of a skipped test: the reason, then its name.
SKIPPED = re.compile(r": Skipped\n(.*?)\n\[  SKIPPED \] (\S+) \(", re.S)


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


# Entries of /tmp that the window tests' displays make.
X_FOLDERS = ["/tmp", "/tmp/.X11-unix"]


def tmp_entries():
    out = []
    for folder in X_FOLDERS:
        try:
            out += [os.path.join(folder, n) for n in os.listdir(folder)]
        except OSError:
            pass
    return sorted(out)


def describe(path):
    try:
        st = os.lstat(path)
        kind = "folder" if os.path.isdir(path) and not os.path.islink(path) else "file"
        return f"{path} ({kind}, mode {oct(st.st_mode & 0o7777)}, owner {st.st_uid})"
    except OSError:
        return path


def open_to_owner(folder):
    """Opens `folder` and every folder below it to its owner (links are not
    followed): a test that closed one (mode 0) must not make its removal
    fail unseen."""
    try:
        os.chmod(folder, os.stat(folder, follow_symlinks=False).st_mode | 0o700, follow_symlinks=False)
    except (OSError, NotImplementedError):
        pass
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for e in entries:
        if e.is_dir(follow_symlinks=False):
            open_to_owner(e.path)


def remove_tree(folder):
    """Removes `folder` whole; the paths that could not be removed."""
    if os.path.isdir(folder) and not os.path.islink(folder):
        open_to_owner(folder)
    failed = []
    shutil.rmtree(folder, onerror=lambda fn, path, exc: failed.append(f"{path}: {exc[1]}"))
    return failed


def left_in(folder, keep=(), made=()):
    """What lies in `folder` apart from the names in `keep`, described. A
    folder in `made` (one the run made itself, to bind a tree at its own
    path) is not counted, but what lies in it is."""
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return []
    out = []
    for n in names:
        if n in keep:
            continue
        p = os.path.join(folder, n)
        if p in made and os.path.isdir(p) and not os.path.islink(p):
            out += left_in(p, (), made)
        else:
            out.append(describe(p))
    return out


def marked_processes(marker):
    """The processes still running whose environment holds
    TARNEL_TEST_RUN=`marker`, as (pid, command)."""
    wanted = b"TARNEL_TEST_RUN=" + os.fsencode(marker)
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                out.append((int(pid), f.read().replace(b"\0", b" ").decode(errors="replace").strip()))
        except (OSError, IndexError):
            pass
    return out


def end_marked(marker):
    """Ends, each by its id, the processes the runs left running; their
    descriptions."""
    left = []
    for pid, cmd in marked_processes(marker):
        left.append(f"{pid} {cmd}")
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return left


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


# The beginnings of the names the tests give what they make in the temporary
# folder (the project's own names, and the scratch folders' prefixes). The
# runs' own folders are not among them: another run on the machine makes
# its own at the same time, and checks them itself.
TEST_NAMES = ("tarnel", "mavo", "wiki-", "blake3_", "cl100k_ref_", "ctags-list-", "json_writer_py_",
              "openai_compat_readback_", "path-args-wiki", "pty-flood-", "rawcopy", "sb-", "sbb-", "sbv-", "sd-",
              "si-", "ss-", "user-files-wiki", "user_file_", "walk-test-")
RUN_FOLDERS = ("tarnel-test-run-", "tarnel-as-user-")


def named_by_the_tests(path):
    name = os.path.basename(path)
    return name.startswith(TEST_NAMES) and not name.startswith(RUN_FOLDERS)


def new_in_tmp(known, test_uid):
    """The entries of /tmp (and its X displays' folder) not in `known`: those
    certainly the runs' (owned by `test_uid`, the second run's own user,
    when it is not the caller; or named as the tests name things), and the
    others."""
    theirs, others = [], []
    for e in tmp_entries():
        if e in known:
            continue
        try:
            owner = os.lstat(e).st_uid
        except OSError:
            continue  # gone meanwhile: not left
        (theirs if owner == test_uid or named_by_the_tests(e) else others).append(e)
    return theirs, others


def left_by_the_runs(path, test_uid):
    """What the two runs left behind, from the snapshot in `path`: processes
    still running (ended here), files in the caller's run folder (removed
    here) and new entries of /tmp that are certainly theirs (left where they
    are); and, apart, the other new entries of /tmp."""
    with open(path) as f:
        before = json.load(f)
    left = []
    run = before.get("run_folder")
    if run:
        left += [f"running: {p}" for p in end_marked(run)]
        left += [f"in the run's temporary folder: {e}" for e in left_in(run)]
        left += [f"cannot remove {e}" for e in remove_tree(run)]
    theirs, others = new_in_tmp(set(before.get("tmp_entries", [])), test_uid)
    left += [f"in /tmp: {describe(e)}" for e in theirs]
    return left, [describe(e) for e in others]


def property_of(test, name, default=None):
    for p in test.get("properties", []):
        if p["name"] == name:
            return p["value"]
    return default


def list_tests(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                         capture_output=True, text=True).stdout
    only = re.compile(os.environ.get("TARNEL_AS_USER_TESTS", ""))
    tests = []
    for t in json.loads(out)["tests"]:
        if SKIP.match(t["name"]) or "command" not in t or not only.search(t["name"]):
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


CLEAN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
USER = "nobody"


def searchable_by(st, uid, gid):
    if st.st_uid == uid:
        return st.st_mode & 0o100
    if st.st_gid == gid:
        return st.st_mode & 0o010
    return st.st_mode & 0o001


def first_closed_ancestor(path, uid, gid):
    """The highest proper ancestor of `path` that `uid` cannot pass through."""
    parts = path.strip("/").split("/")
    for i in range(len(parts)):
        p = "/" + "/".join(parts[:i])
        if not searchable_by(os.stat(p), uid, gid):
            return p
    return None


class Mounts:
    """Mounts in this process's private mount namespace. A tree is taken
    whole, as a mount not attached anywhere (open_tree), so the folder it
    came from can be covered and the tree put back at its own path."""
    AT_FDCWD = -100
    OPEN_TREE_CLONE = 1
    AT_RECURSIVE = 0x8000
    MOVE_MOUNT_F_EMPTY_PATH = 4
    # Numbers shared by every architecture since Linux 5.2.
    SYS_OPEN_TREE = 428
    SYS_MOVE_MOUNT = 429

    def __init__(self, made):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.syscall.restype = ctypes.c_long
        # Every folder made to put a tree back at its path, as seen here.
        self.made = made

    def _check(self, r, what):
        if r < 0:
            e = ctypes.get_errno()
            raise OSError(e, f"{what}: {os.strerror(e)}")
        return r

    def take(self, path):
        return self._check(self.libc.syscall(
            ctypes.c_long(self.SYS_OPEN_TREE), ctypes.c_int(self.AT_FDCWD), os.fsencode(path),
            ctypes.c_uint(self.OPEN_TREE_CLONE | self.AT_RECURSIVE | os.O_CLOEXEC)), f"open_tree {path}")

    def put(self, fd, path):
        try:
            self._check(self.libc.syscall(
                ctypes.c_long(self.SYS_MOVE_MOUNT), ctypes.c_int(fd), b"", ctypes.c_int(self.AT_FDCWD),
                os.fsencode(path), ctypes.c_uint(self.MOVE_MOUNT_F_EMPTY_PATH)), f"move_mount {path}")
        finally:
            os.close(fd)

    def cover(self, folder, roots, attach):
        """Covers `folder` by calling `attach`, then puts back each of
        `roots` that lay below it, at its own path (made again, 0755)."""
        below = [r for r in roots if r.startswith(folder.rstrip("/") + "/")]
        taken = [self.take(r) for r in below]
        attach(folder)
        for r, fd in zip(below, taken):
            missing, p = [], r
            while not os.path.lexists(p):
                missing.insert(0, p)
                p = os.path.dirname(p)
            self.made += missing
            os.makedirs(r, 0o755, exist_ok=True)
            self.put(fd, r)


def open_the_way(roots, private_tmp, uid, gid, made):
    """Gives the user, in this process's private mount namespace, a /tmp of
    its own (`private_tmp`, mode 1777 as /tmp should be: a display server
    keeps its locks there) and each of `roots` at its own path: the highest
    folder on the way that the user cannot pass (root's home, say) is covered
    with an empty tmpfs of mode 0755 in which the path is made again. Nothing
    outside the namespace sees any of it, and no mode or owner on the machine
    changes. The folders made to that end go to `made`, as this namespace
    names them."""
    m = Mounts(made)
    roots = [r for r in roots if not any(r.startswith(o + "/") for o in roots)]
    tmp = m.take(private_tmp)
    m.cover("/tmp", roots, lambda folder: m.put(tmp, folder))
    for root in roots:
        closed = first_closed_ancestor(root, uid, gid)
        if closed is None:
            continue
        if closed == "/":
            raise OSError("the root folder is closed to " + USER)
        m.cover(closed, roots, lambda folder: subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "tarnel-as-user", folder], check=True))


def as_user_prefix(uid, gid):
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--inh-caps=-all", "--"]


def first_closed_for(prefix, roots, programs):
    """The first file of the trees the user cannot read, or folder or
    program it cannot enter or run (a clone made under umask 077 is closed
    to others wherever it lives); None when all is open to it."""
    script = ('for p in "$@"; do case $p in '
              'x:*) test -x "${p#x:}" || { echo "${p#x:}"; exit 0; } ;; '
              '*) find "$p" -name node_modules -prune -o -name .git -prune -o ! -readable -print -quit ;; '
              'esac; done')
    args = sorted(set(roots)) + ["x:" + p for p in sorted(set(programs))]
    r = subprocess.run(prefix + ["sh", "-c", script, "sh"] + args, capture_output=True, text=True,
                       env={"PATH": CLEAN_PATH})
    lines = r.stdout.split("\n")[0].strip() or r.stderr.strip()
    return lines or (f"the probe's exit status {r.returncode}" if r.returncode else None)


def cached(build, key):
    """A value of the build's CMake cache, or None."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def node_folder(build):
    """The folder of the Node.js the tests run reference encoders on (the
    set-up's pinned one lives in root's home), with the link the build names
    it by and the installation it leads to."""
    named = cached(build, "TARNEL_NODE")
    if not named or not os.path.isfile(named):
        return None
    real = os.path.realpath(named)
    return os.path.commonpath([os.path.dirname(os.path.abspath(named)), os.path.dirname(os.path.dirname(real))])


def make_private(folder, uid, gid):
    os.mkdir(folder, 0o700)
    os.chown(folder, uid, gid)
    return folder


# The marker of this run's processes (see the top of this file).
RUN_MARKER = {}


def run_tests(tests, jobs, prefix, uid, home, tmp, who):
    print(f"== {len(tests)} tests {who}, umask 077", flush=True)
    name = pwd.getpwuid(uid).pw_name

    def run(t):
        # A clean environment: what a login gives and the test's own
        # variables, nothing of the caller's (whose PATH may lead into a
        # home the user cannot enter).
        env = {"PATH": CLEAN_PATH, "HOME": home, "TMPDIR": tmp, "USER": name, "LOGNAME": name,
               "SHELL": "/bin/sh", "LANG": "C.UTF-8"}
        env.update(RUN_MARKER)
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
    took = []
    with ThreadPoolExecutor(jobs) as pool:
        for test, rc, out, secs in pool.map(run, tests):
            took.append((secs, test))
            if rc != 0:
                failed.append(test)
                print(f"FAILED {test} ({rc}, {secs:.1f} s)\n{out[-6000:]}", flush=True)
            # What did not run for this user is said, with its reason.
            for reason, skipped in SKIPPED.findall(out):
                print(f"SKIPPED {skipped}: {reason.strip()}", flush=True)
    # The run's wall time is at least its longest test's.
    print("== longest: " + ", ".join(f"{t} {secs:.0f} s" for secs, t in sorted(took, reverse=True)[:5]))
    if failed:
        print(f"== {len(failed)} of {len(tests)} failed {who}: {' '.join(failed)}")
    else:
        print(f"== all {len(tests)} passed {who}")
    return 1 if failed else 0


def run_without_file_capabilities(tests, jobs, top, why):
    # Root keeps its user and loses the capabilities that override file
    # modes: a folder of mode 0 closes to it as to its owner anywhere. Tests
    # that ask geteuid() still take root's side here.
    prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"]
    return run_tests(tests, jobs, prefix, 0, make_private(os.path.join(top, "root-home"), 0, 0),
                     make_private(os.path.join(top, "root-tmp"), 0, 0),
                     f"as root without the capabilities that override file modes, not as {USER} ({why})")


# The namespace's exit status when the user cannot be given the trees; the
# reason is in the file "why" of the run's folder.
CANNOT = 75
# The file of the run's folder that lists the folders the namespace made in
# its private /tmp.
MADE = "made"


def run_in_namespace(build, source, jobs, top):
    """Inside `unshare --mount`: the tests as the user nobody, with the
    trees they need bound where it can reach them and a /tmp of its own."""
    # The reason goes where the caller reads it, opened before /tmp (and
    # with it the run's folder) is covered.
    why = open(os.path.join(top, "why"), "w")
    # So do the folders made in the private /tmp, which stay on disk below
    # the run's folder (the others live in mounts that die with the
    # namespace): the check of what the tests left must not count them.
    made_file = open(os.path.join(top, MADE), "w")

    def cannot(reason):
        why.write(reason)
        why.close()
        return CANNOT

    try:
        pw = pwd.getpwnam(USER)
    except KeyError:
        return cannot(f"this machine has no user {USER}")
    uid, gid = pw.pw_uid, pw.pw_gid
    tests = list_tests(build)
    # The trees as the tests name them (the paths compiled in may go
    # through a link) and as they are.
    roots = sorted(r for r in {source, build, cached(build, "CMAKE_HOME_DIRECTORY"),
                               cached(build, "CMAKE_CACHEFILE_DIR"), node_folder(build)}
                   if r and os.path.isdir(r))
    private_tmp = os.path.join(top, "tmp")
    os.mkdir(private_tmp)
    os.chmod(private_tmp, 0o1777)
    make_private(os.path.join(private_tmp, "home"), uid, gid)
    make_private(os.path.join(private_tmp, "tmp"), uid, gid)
    made = []
    try:
        open_the_way(roots, private_tmp, uid, gid, made)
    except (OSError, subprocess.CalledProcessError) as e:
        return cannot(f"its trees could not be bound within its reach: {e}")
    finally:
        with made_file:
            json.dump([private_tmp + p[len("/tmp"):] for p in made if p.startswith("/tmp/")], made_file)
    prefix = as_user_prefix(uid, gid)
    closed = first_closed_for(prefix, roots, [t["command"][0] for t in tests] + [t["cwd"] for t in tests])
    if closed:
        return cannot(f"{closed} is closed to it")
    why.close()
    rc = run_tests(tests, jobs, prefix, uid, "/tmp/home", "/tmp/tmp",
                   f"as {USER} (uid {uid}) with a /tmp of its own, the build and sources bound within its reach")
    return 1 if end_left_running() else rc


def end_left_running(quiet=False):
    """Ends what the tests left running in this namespace (a server or a
    display a test forgot), naming each; true when there was any."""
    mine = os.readlink("/proc/self/ns/mnt")
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if int(pid) != os.getpid() and os.readlink(f"/proc/{pid}/ns/mnt") == mine:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    left.append((int(pid), f.read().replace(b"\0", b" ").decode(errors="replace").strip()))
        except OSError:
            pass
    for pid, cmd in left:
        if not quiet:
            print(f"LEFT RUNNING by the tests: {pid} {cmd}", flush=True)
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    return bool(left)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--snapshot":
        state = machine_state()
        state["tmp_entries"] = tmp_entries()
        # The caller's run's own temporary folder, private, with a name no
        # other run holds.
        state["run_folder"] = tempfile.mkdtemp(prefix="tarnel-test-run-")
        with open(sys.argv[2], "w") as f:
            json.dump(state, f)
        print(state["run_folder"])
        return 0
    if len(sys.argv) == 6 and sys.argv[1] == "--in-namespace":
        if os.environ.get("TARNEL_TEST_RUN"):
            RUN_MARKER["TARNEL_TEST_RUN"] = os.environ["TARNEL_TEST_RUN"]
        def stop(signum, frame):
            end_left_running(quiet=True)
            os._exit(128 + signum)
        signal.signal(signal.SIGTERM, stop)
        return run_in_namespace(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    # Stopped by a signal, the run still removes what it made.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    build = os.path.realpath(sys.argv[1])
    jobs = max(1, int(sys.argv[2]))
    snapshot = sys.argv[3] if len(sys.argv) > 3 else None
    source = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))

    # Everything the run makes lives here, and goes with it. Mounts made in
    # the namespace below never show out here, so removing it removes
    # nothing but the run's own files.
    top = tempfile.mkdtemp(prefix="tarnel-as-user-", dir="/tmp" if os.geteuid() == 0 else None)
    os.chmod(top, 0o755)
    marker = top
    if snapshot:
        with open(snapshot) as f:
            marker = json.load(f).get("run_folder") or top
    RUN_MARKER["TARNEL_TEST_RUN"] = marker
    left = []
    # The second run's own user when it is not the caller: what it owns in
    # /tmp is the run's.
    test_uid = None
    try:
        if os.geteuid() != 0:
            uid = os.geteuid()
            rc = run_tests(list_tests(build), jobs, [], uid, make_private(os.path.join(top, "home"), uid, -1),
                           make_private(os.path.join(top, "tmp"), uid, -1), "as " + pwd.getpwuid(uid).pw_name)
        elif shutil.which("unshare") and subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "true"], capture_output=True).returncode == 0:
            # The mounts that bring the trees within the user's reach live
            # and die with this namespace: the machine never sees them.
            # The system's Python: the caller's may live in the home the
            # namespace covers, and load its modules from there too late.
            python = shutil.which("python3", path=CLEAN_PATH) or sys.executable
            child = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", python,
                                      os.path.realpath(__file__), "--in-namespace", build, source, str(jobs),
                                      top], env={**os.environ, **RUN_MARKER})
            try:
                rc = child.wait()
            except BaseException:
                # Stopped: the namespace ends its tests before it goes.
                child.terminate()
                child.wait()
                raise
            if rc == CANNOT:
                with open(os.path.join(top, "why")) as f:
                    rc = run_without_file_capabilities(list_tests(build), jobs, top, f.read())
            else:
                test_uid = pwd.getpwnam(USER).pw_uid
        else:
            rc = run_without_file_capabilities(list_tests(build), jobs, top, "no private mount namespace here")
    finally:
        # What the tests left in the user's temporary folder and /tmp, not
        # counting the folders made to bind the trees at their paths.
        made = set()
        try:
            with open(os.path.join(top, MADE)) as f:
                made = set(json.load(f))
        except (OSError, ValueError):
            pass
        for sub in ("tmp", "root-tmp"):
            d = os.path.join(top, sub)
            left += [f"in the user's temporary folder: {e}"
                     for e in left_in(d, {"home", "tmp", ".X11-unix"}, made) + left_in(os.path.join(d, "tmp"), (), made)
                     + left_in(os.path.join(d, ".X11-unix"), (), made)]
        left += [f"cannot remove {e}" for e in remove_tree(top)]

    changed = compare_state(snapshot) if snapshot else []
    for c in changed:
        print(f"CHANGED by the test runs: {c}")
    others = []
    if snapshot:
        found, others = left_by_the_runs(snapshot, test_uid)
        left += found
    else:
        left += [f"running: {p}" for p in end_marked(marker)]
    for item in others:
        print(f"new in /tmp meanwhile (not known to be the tests'): {item}")
    for item in left:
        print(f"LEFT by the test runs: {item}")
    return 1 if rc or changed or left else 0


if __name__ == "__main__":
    sys.exit(main())
