#!/usr/bin/env python3
"""The set-up's apt-get (`apt_get` of scripts/setup_steps.sh) while another
package install holds the package manager's locks.

apt-get runs on a package state of the test's own (APT_CONFIG names its
folders, with no package sources), whose lock files the test holds the way
another apt or dpkg does: the system's own locks are never touched. Checks
that it says it waits, goes on once the lock is let go, fails with a clear
message naming the lock when it is held past the wait, and passes any other
failure through at once.

Usage: setup_apt_lock_test.py SOURCE_DIR
"""

import fcntl
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv[1])


class AptLock(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name
        for d in ("dpkg", "lists/partial", "cache/archives/partial", "etc/apt.conf.d", "etc/preferences.d",
                  "etc/sources.list.d", "etc/trusted.gpg.d", "log"):
            os.makedirs(os.path.join(self.root, d))
        for f in ("dpkg/status", "etc/sources.list"):
            open(os.path.join(self.root, f), "w").close()
        r = self.root
        settings = {
            "Dir::State": r, "Dir::State::status": f"{r}/dpkg/status", "Dir::State::Lists": f"{r}/lists",
            "Dir::Cache": f"{r}/cache", "Dir::Log": f"{r}/log", "Dir::Etc": f"{r}/etc",
            "Dir::Etc::sourcelist": f"{r}/etc/sources.list", "Dir::Etc::sourceparts": f"{r}/etc/sources.list.d",
            "Dir::Etc::Parts": f"{r}/etc/apt.conf.d", "Dir::Etc::Preferences": f"{r}/etc/preferences",
            "Dir::Etc::PreferencesParts": f"{r}/etc/preferences.d", "Dir::Etc::Trusted": f"{r}/etc/trusted.gpg",
            "Dir::Etc::TrustedParts": f"{r}/etc/trusted.gpg.d",
        }
        self.config = os.path.join(r, "apt.conf")
        with open(self.config, "w") as f:
            f.writelines(f'{k} "{v}";\n' for k, v in settings.items())
        self.held = []
        self.addCleanup(self.let_go)

    def hold(self, *names):
        """Takes the locks as apt and dpkg take them (a write lock on the
        whole file), in this process."""
        for n in names:
            fd = os.open(os.path.join(self.root, n), os.O_RDWR | os.O_CREAT, 0o640)
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.held.append(fd)

    def let_go(self):
        while self.held:
            os.close(self.held.pop())

    def start(self, args, wait=None):
        env = {k: v for k, v in os.environ.items() if k not in ("SUDO", "TARNEL_APT_LOCK_WAIT")}
        env["APT_CONFIG"] = self.config
        if wait is not None:
            env["TARNEL_APT_LOCK_WAIT"] = str(wait)
        return subprocess.Popen(["bash", "-c", '. scripts/setup_steps.sh; apt_get "$@"', "bash", *args],
                                cwd=SOURCE, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_waits_while_held_and_goes_on_once_let_go(self):
        rows = [("the package lists' lock", ["update", "-qq"], ["lists/lock"]),
                ("dpkg's locks", ["install", "-y", "-qq"], ["dpkg/lock-frontend", "dpkg/lock"])]
        for name, args, locks in rows:
            with self.subTest(name):
                self.hold(*locks)
                p = self.start(args)
                said = p.stdout.readline()
                self.assertIn("setup: another package install holds the package manager's lock", said)
                self.assertIn(os.path.join(self.root, locks[0]), said)
                self.let_go()
                out, err = p.communicate(timeout=600)
                self.assertEqual(p.returncode, 0, said + out + err)

    def test_a_lock_held_past_the_wait_fails_with_a_clear_message(self):
        rows = [("the package lists' lock", ["update", "-qq"], ["lists/lock"]),
                ("dpkg's locks", ["install", "-y", "-qq"], ["dpkg/lock-frontend", "dpkg/lock"])]
        for name, args, locks in rows:
            with self.subTest(name):
                self.hold(*locks)
                p = self.start(args, wait=1)
                out, err = p.communicate(timeout=600)
                self.let_go()
                self.assertNotEqual(p.returncode, 0, out + err)
                self.assertIn("waiting up to 1 s", out)
                self.assertIn("setup: another package install still holds the package manager's lock after 1 s", err)
                self.assertIn(os.path.join(self.root, locks[0]), err.splitlines()[-1])

    def test_other_failures_and_successes_pass_at_once(self):
        rows = [("nothing held", ["update", "-qq"], 0, None),
                ("an unknown package", ["install", "-y", "-qq", "tarnel-no-such-package"], 100,
                 "Unable to locate package tarnel-no-such-package")]
        for name, args, rc, error in rows:
            with self.subTest(name):
                p = self.start(args)
                out, err = p.communicate(timeout=600)
                self.assertEqual(p.returncode, rc, out + err)
                self.assertNotIn("waiting", out)
                if error:
                    self.assertIn(error, err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
