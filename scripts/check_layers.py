#!/usr/bin/env python3
"""Checks that no include runs back up the program's layers.

The program's folders under src/, lowest first; a file may include its own
folder and any folder of a lower layer, never one of its own layer or above:

  support/                       small helpers every folder may use
  pty/ platform/ state/          the terminal device, the window, the app state
  shell_session/ feishu/ wiki/   the shared shell, the Feishu bridge, the
  browser/                       wiki's roads that need the application, the
                                 embedded browser's operations
  tools/                         the agent's tools
  commands/                      the page's commands: each commands/<area>/ is
                                 a folder of its own, and every command file
                                 may include commands/command.hpp
  app/                           start-up, the command table, the dispatcher
  main.cpp, tests/, bench/       may include anything

The libraries, lowest first; a library includes only lower ones, and none
includes src/:

  mavo_base < mavo_ai_llm, code_analyzer < mavo_ai_agent < mavo_ai_core

tarnel_testsupport serves tests and benchmarks only. Usage:
check_layers.py [ROOT] (the clone, by default this script's parent folder).
Prints every include that runs upward and exits 1 when there is one.
"""

import os
import re
import sys

SRC_LAYERS = [
    ["support"],
    ["pty", "platform", "state"],
    ["shell_session", "feishu", "wiki", "browser"],
    ["tools"],
    ["commands"],
    ["app"],
]
# Files and folders of src/ that sit above every layer.
SRC_TOP = {"main.cpp", "tests", "bench"}
# The one file of commands/ that every command file may include.
COMMAND_BASE = "src/commands/command.hpp"

# Library folder -> (include prefix, rank).
LIBRARIES = {
    "mavo-base": ("mavo_base", 0),
    "mavo-ai-llm": ("mavo_ai_llm", 1),
    "code-analyzer": ("code_analyzer", 1),
    "mavo-ai-agent": ("mavo_ai_agent", 2),
    "mavo-ai-core": ("mavo_ai_core", 3),
    "testsupport": ("tarnel_testsupport", 1),
}
TEST_ONLY = {"tarnel_testsupport"}
# Folders of a library that hold its tests and benchmarks.
LIBRARY_TEST_DIRS = {"tests", "bench", "fuzz"}

# Arrows that are known and being removed: each is (including file, included
# path). A listed arrow that no longer exists is reported, so the list shrinks.
PENDING = set()

SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def src_rank(rel):
    """The layer of a path under src/ (None above every layer), and its folder."""
    parts = rel.split("/")
    if parts[0] != "src" or len(parts) < 2:
        return None, None
    top = parts[1]
    if top in SRC_TOP:
        return None, top
    for rank, names in enumerate(SRC_LAYERS):
        if top in names:
            folder = top
            if top == "commands" and len(parts) > 3:
                folder = "commands/" + parts[2]
            return rank, folder
    return "unknown", top


def sources(root, folder):
    for base, dirs, files in os.walk(os.path.join(root, folder)):
        dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "build") and not d.startswith("."))
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                path = os.path.join(base, name)
                yield os.path.relpath(path, root).replace(os.sep, "/")


def includes(root, rel):
    """Each include of a file with its line; a quoted one found beside the
    file is given as its path from the root, so "../x.hpp" is checked too."""
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(2)
            if m.group(1) == '"':
                beside = os.path.normpath(os.path.join(os.path.dirname(rel), target)).replace(os.sep, "/")
                if os.path.isfile(os.path.join(root, beside)):
                    target = beside
            yield number, target


def check_src(root, problems):
    count = 0
    for rel in sources(root, "src"):
        rank, folder = src_rank(rel)
        if rank == "unknown":
            problems.append((rel, 0, "", f"src/{folder} has no place in the layers (add it to SRC_LAYERS)"))
            continue
        for number, target in includes(root, rel):
            count += 1
            if rank is None:
                continue
            if not target.startswith("src/"):
                continue
            t_rank, t_folder = src_rank(target)
            if t_rank == "unknown" or t_rank is None:
                problems.append((rel, number, target, f"{folder} includes {target}, which has no layer below it"))
                continue
            if t_folder == folder or target == COMMAND_BASE and folder.startswith("commands"):
                continue
            if t_rank < rank:
                continue
            where = "the same layer" if t_rank == rank else "a higher layer"
            problems.append((rel, number, target, f"{folder} includes {t_folder}, of {where}"))
    return count


def check_libraries(root, problems):
    count = 0
    prefixes = {prefix: rank for prefix, rank in LIBRARIES.values()}
    for folder, (own, rank) in LIBRARIES.items():
        for rel in sources(root, folder):
            in_tests = rel.split("/")[1] in LIBRARY_TEST_DIRS
            for number, target in includes(root, rel):
                count += 1
                head = target.split("/")[0]
                if head in LIBRARIES:
                    head = LIBRARIES[head][0]
                if head == "src":
                    problems.append((rel, number, target, f"the library {own} includes the program (src/)"))
                    continue
                if head not in prefixes or head == own:
                    continue
                if head in TEST_ONLY:
                    if not in_tests:
                        problems.append((rel, number, target, f"{own} includes {head}, which serves tests only"))
                    continue
                if prefixes[head] >= rank:
                    problems.append((rel, number, target, f"the library {own} includes {head}, not below it"))
    return count


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    count = check_src(root, problems) + check_libraries(root, problems)
    failures = [p for p in problems if (p[0], p[2]) not in PENDING]
    seen = {(p[0], p[2]) for p in problems}
    for rel, number, _target, why in failures:
        print(f"{rel}:{number}: {why}" if number else f"{rel}: {why}")
    for rel, target in sorted(PENDING - seen):
        print(f"note: {rel} no longer includes {target}; drop it from PENDING")
    pending = len(problems) - len(failures)
    print(f"{count} includes read; {len(failures)} run upward" + (f"; {pending} pending" if pending else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
