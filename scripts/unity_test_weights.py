#!/usr/bin/env python3
"""Writes cmake/unity_test_weights.txt: each test file's compile time, which
the test programs' unity grouping (cmake/build_speed.cmake) weighs files by.

Usage: scripts/unity_test_weights.py [BUILD_DIR]

Reads BUILD_DIR/.ninja_log of a build that compiled the test units without
the compiler cache (a cold build, on an idle machine, so that wall time is
processor time: e.g. CCACHE_DISABLE=1 after `ninja -t clean`). A unit's time
is shared out among its files by their size. Files no unit of that build
compiled keep their old entry.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, "cmake", "unity_test_weights.txt")
HEADER = """# Compile time of each test file in milliseconds (its unity unit's time shared
# out by file size), written by scripts/unity_test_weights.py from a cold build.
# The test programs' unity units are formed by these weights (see
# cmake/build_speed.cmake); a file missing here is weighed by its size.
"""


def unit_times(build):
    """{object path: milliseconds} of the test programs' unity units; the
    last record of an object counts (the log keeps every build)."""
    times = {}
    with open(os.path.join(build, ".ninja_log"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, out = int(parts[0]), int(parts[1]), parts[3]
            # The runtime's tests under ThreadSanitizer are grouped apart.
            if re.search(r"_tests\.dir/.*unity/.*\.cxx\.o$", out) and "tsan" not in out:
                times[out] = end - start
    return times


def unit_files(build, obj):
    """The files a unit includes; a unit includes them by paths relative to
    itself (build/unity/<target>_<group>.cxx)."""
    unit = os.path.join(build, "unity", os.path.basename(obj)[: -len(".o")])
    with open(unit, encoding="utf-8") as f:
        found = re.findall(r'^#include "(.*\.cpp)"', f.read(), re.M)
    return [os.path.normpath(os.path.join(os.path.dirname(unit), p)) for p in found]


def source_dir(build):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        m = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M)
    return m.group(1) if m else ROOT


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    src = source_dir(build)
    table = {}
    if os.path.exists(TABLE):
        with open(TABLE, encoding="utf-8") as f:
            for line in f:
                m = re.match(r"^([^#].*) (\d+)$", line.rstrip("\n"))
                if m:
                    table[m.group(1)] = int(m.group(2))
    for obj, ms in unit_times(build).items():
        files = [p for p in unit_files(build, obj) if os.path.exists(p)]
        sizes = {p: os.path.getsize(p) for p in files}
        total = sum(sizes.values()) or 1
        for p in files:
            table[os.path.relpath(p, src)] = round(ms * sizes[p] / total)
    table = {p: w for p, w in table.items() if os.path.exists(os.path.join(ROOT, p))}
    with open(TABLE, "w", encoding="utf-8") as f:
        f.write(HEADER)
        for p in sorted(table):
            f.write(f"{p} {table[p]}\n")


if __name__ == "__main__":
    main()
