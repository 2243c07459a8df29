#!/usr/bin/env python3
"""The check of what the tests left behind (scripts/test_as_user.py).

  - `left_in` does not count the folders the run made itself to bind a tree
    at its own path, yet reports whatever lies in them and anything else;
  - as root, a whole run for a clone that lies below /tmp (whose folders the
    run makes again in its private /tmp) passes when its tests leave
    nothing, and still names a file a test left in its temporary folder.

Usage: test_as_user_test.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv[1])
# Nothing written into the clone: it may be another user's, or read-only.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import test_as_user  # noqa: E402


def can_run_as_nobody():
    if os.geteuid() != 0:
        return "only root runs the tests as another user"
    if not shutil.which("unshare") or subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                                                     capture_output=True).returncode != 0:
        return "no private mount namespace here"
    try:
        test_as_user.pwd.getpwnam(test_as_user.USER)
    except KeyError:
        return f"no user {test_as_user.USER}"
    return None


class LeftIn(unittest.TestCase):
    def test_made_folders_are_looked_into_not_counted(self):
        # Each row: what lies in the private /tmp besides the made folders
        # "work" and "work/src", and what the check must name.
        rows = [
            ("nothing else", [], []),
            ("a file beside the made folder", ["work/stray"], ["work/stray"]),
            ("a file in the made folder the tree was bound on", ["work/src/stray"], ["work/src/stray"]),
            ("a folder of the tests' own", ["mine/"], ["mine"]),
            ("a link where a made folder was", ["@work"], ["work"]),
            ("the kept names", ["home/", "tmp/"], []),
        ]
        for name, entries, expected in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                top = os.path.join(d, "tmp")
                made = {os.path.join(top, "work"), os.path.join(top, "work", "src")}
                if not any(e.startswith("@") for e in entries):
                    os.makedirs(os.path.join(top, "work", "src"))
                for e in entries:
                    p = os.path.join(top, e.lstrip("@").rstrip("/"))
                    if e.startswith("@"):
                        os.makedirs(top, exist_ok=True)
                        os.symlink(d, p)
                    elif e.endswith("/"):
                        os.makedirs(p)
                    else:
                        with open(p, "w") as f:
                            f.write("left\n")
                found = test_as_user.left_in(top, {"home", "tmp"}, made)
                self.assertEqual([f.split(" (")[0] for f in found], [os.path.join(top, e) for e in expected])


@unittest.skipIf(can_run_as_nobody(), can_run_as_nobody())
class CloneUnderTmp(unittest.TestCase):
    """A stand-in clone below /tmp: the check script itself and a build
    folder whose ctest file names two small tests."""

    def setUp(self):
        self.clone = tempfile.mkdtemp(prefix="tarnel-clone-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.clone)
        os.chmod(self.clone, 0o755)
        src = os.path.join(self.clone, "work", "src")
        self.build = os.path.join(src, "build")
        os.makedirs(os.path.join(src, "scripts"), 0o755)
        os.makedirs(self.build, 0o755)
        for p in (os.path.join(self.clone, "work"), src, os.path.join(src, "scripts"), self.build):
            os.chmod(p, 0o755)
        self.script = os.path.join(src, "scripts", "test_as_user.py")
        shutil.copy(os.path.join(SOURCE, "scripts", "test_as_user.py"), self.script)
        os.chmod(self.script, 0o644)
        tests = os.path.join(self.build, "CTestTestfile.cmake")
        with open(tests, "w") as f:
            f.write('add_test(demo.clean "/bin/sh" "-c" "exit 0")\n'
                    'add_test(demo.leaves "/bin/sh" "-c" "echo x > \\"$TMPDIR/stray\\"")\n')
        os.chmod(tests, 0o644)

    def run_check(self, only):
        env = {k: v for k, v in os.environ.items() if k != "TARNEL_TEST_RUN"}
        env["TARNEL_AS_USER_TESTS"] = only
        return subprocess.run([sys.executable, self.script, self.build, "1"], capture_output=True, text=True,
                              env=env, timeout=600)

    def test_clean_tests_pass_and_a_left_file_is_named(self):
        rows = [("^demo\\.clean$", 0, None), ("^demo\\.leaves$", 1, "/tmp/tmp/stray (file")]
        for only, rc, left in rows:
            with self.subTest(only):
                r = self.run_check(only)
                out = r.stdout + r.stderr
                self.assertIn(f"passed as {test_as_user.USER}", out, "the run took the private /tmp's way")
                self.assertEqual(r.returncode, rc, out)
                lines = [line for line in out.splitlines() if line.startswith("LEFT")]
                if left is None:
                    self.assertEqual(lines, [], out)
                else:
                    self.assertEqual(len(lines), 1, out)
                    self.assertIn(left, lines[0])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
