#!/usr/bin/env python3
"""Writes cmake/unity_library_weights.txt: the compile time of each library
file compiled on its own, which the libraries' unity grouping
(cmake/unity_groups.py) weighs files by.

Usage: scripts/unity_library_weights.py [BUILD_DIR | --times TIMES]

BUILD_DIR is a build configured with -DTARNEL_UNITY_LIBRARIES=OFF whose
libraries were compiled without the compiler cache, on an idle machine; its
.ninja_log gives each object's time. On a busy machine take processor times
instead, written by scripts/compile_times.sh as the compiler launcher:

    cmake -S . -B /tmp/single -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
          -DTARNEL_UNITY_LIBRARIES=OFF -DTARNEL_TESTS=OFF \\
          -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/scripts/compile_times.sh
    TARNEL_COMPILE_TIMES=/tmp/times.txt ninja -C /tmp/single -j3 \\
          mavo_base mavo_ai_llm mavo_ai_agent mavo_ai_core code_analyzer mavo_agent_lib
    scripts/unity_library_weights.py --times /tmp/times.txt

Files that build did not compile keep their old entry; files that no longer
exist are dropped.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, "cmake", "unity_library_weights.txt")
HEADER = """# Compile time of each library file compiled on its own, in milliseconds,
# written by scripts/unity_library_weights.py from a build with the libraries'
# unity builds off and no compiler cache. The libraries' unity groups are
# formed by these weights (see cmake/unity_groups.py); a file missing here is
# weighed by its size.
"""

# src/CMakeFiles/mavo_agent_lib.dir/commands/agent.cpp.o -> src/commands/agent.cpp
_OBJECT = re.compile(r"^(?:(.*)/)?CMakeFiles/[^/]+\.dir/(.*\.cpp)\.o$")


def file_times(build):
    """{source path below the source folder: milliseconds}; the last record
    of an object counts (the log keeps every build)."""
    times = {}
    with open(os.path.join(build, ".ninja_log"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            m = _OBJECT.match(parts[3])
            if not m or "/unity/" in parts[3].lower():
                continue
            path = os.path.normpath(os.path.join(m.group(1) or "", m.group(2)))
            times[path] = int(parts[1]) - int(parts[0])
    return times


def processor_times(path):
    """{source path: milliseconds} from scripts/compile_times.sh's lines
    (user, system and wall seconds, object); the last line of an object
    counts."""
    times = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4:
                continue
            m = _OBJECT.match(parts[3])
            if not m or "/unity/" in parts[3].lower():
                continue
            path = os.path.normpath(os.path.join(m.group(1) or "", m.group(2)))
            times[path] = round((float(parts[0]) + float(parts[1])) * 1000)
    return times


def read_table(path):
    table = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = re.match(r"^([^#].*) (\d+)$", line.rstrip("\n"))
                if m:
                    table[m.group(1)] = int(m.group(2))
    return table


def main():
    if sys.argv[1:2] == ["--times"]:
        measured = processor_times(sys.argv[2])
    else:
        measured = file_times(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    table = read_table(TABLE)
    for path, ms in measured.items():
        # The test and benchmark programs' files are grouped by their own
        # table (cmake/unity_test_weights.txt) or not at all.
        if os.path.exists(os.path.join(ROOT, path)) and "/tests/" not in "/" + path and "/bench/" not in "/" + path:
            table[path] = ms
    table = {p: w for p, w in table.items() if os.path.exists(os.path.join(ROOT, p))}
    with open(TABLE, "w", encoding="utf-8") as f:
        f.write(HEADER)
        for p in sorted(table):
            f.write(f"{p} {table[p]}\n")


if __name__ == "__main__":
    main()
