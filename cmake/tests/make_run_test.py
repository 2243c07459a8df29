#!/usr/bin/env python3
"""`make run` builds only the program and what it is built from; `make test`
builds everything. Reads what the two make targets would do (make -n, which
runs nothing) and what ninja would run for the targets `make run` names.

Usage: make_run_test.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]

# Outputs only the tests need: the test programs, the sanitizer builds, the
# fuzzer and the benchmarks.
TEST_ONLY = re.compile(r"_tests\b|_asan_|_tsan_|wiki_parser_mutation|\bbench_")


def dry_run(target):
    """The cmake --build lines `make -n <target>` prints. The make file's
    own folder is a scratch one, so nothing of BUILD is touched."""
    # Run from `make test`, the outer make's flags (its job server) are not ours.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    with tempfile.TemporaryDirectory() as scratch:
        out = subprocess.run(["make", "-n", "-C", SOURCE, target, f"BUILD_DIR={scratch}"],
                             capture_output=True, text=True, check=True, env=env).stdout
    return [shlex.split(line[line.index("cmake --build"):]) for line in out.splitlines() if "cmake --build" in line]


def targets_of(build_line):
    words = build_line[3:]
    return [words[i + 1] for i, w in enumerate(words) if w == "--target" and i + 1 < len(words)]


class MakeRun(unittest.TestCase):
    def test_run_builds_the_program_only(self):
        lines = dry_run("run")
        self.assertEqual(len(lines), 1, lines)
        targets = targets_of(lines[0])
        self.assertEqual(targets, ["tarnel"], "make run must name what it builds")
        commands = subprocess.run(["ninja", "-C", BUILD, "-t", "commands", *targets], capture_output=True,
                                  text=True, check=True).stdout.splitlines()
        self.assertTrue(any(re.search(r"-o tarnel\b", c) for c in commands), "the program is linked")
        built_for_tests = [c for c in commands if TEST_ONLY.search(c)]
        self.assertEqual(built_for_tests[:3], [], f"{len(built_for_tests)} steps only the tests need")

    def test_test_builds_everything(self):
        lines = dry_run("test")
        self.assertTrue(lines)
        self.assertTrue(all(targets_of(line) == [] for line in lines), lines)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
