#!/usr/bin/env python3
"""Checks that every file holding the user's data is written one way.

The one way is mavo_base's user files (mavo-base/include/mavo_base/fs/
user_file.hpp): read with a stamp, written back only while the file still
holds what was read, under the lock of its folder, compared again just before
the rename, appends kept, failures told with their cause. Anything else that
writes, replaces, copies over or cuts a file is a bypass, unless it is listed
below with the reason it may:

  ALLOWED  places that never write a user's file (new files under fresh
           names, caches, the program's own index and lock files);
  PENDING  writers of the user's files known to bypass it and being moved
           onto it: each listed entry that no longer bypasses is reported,
           so the list only shrinks.

The library's fs folder (mavo-base/src/fs/), which is the facility, and the
tests, benchmarks and fuzzers are not checked. Usage: check_user_files.py
[ROOT] (the clone, by default this script's parent folder). Prints every
bypass and exits 1 when there is one, or when a listed entry is stale.
"""

import os
import re
import sys

# Folders whose sources are checked.
CHECKED = ["src", "mavo-base/src", "mavo-ai-llm/src", "mavo-ai-agent/src", "mavo-ai-core/src", "code-analyzer/src"]
# The facility itself, and what serves tests only.
SKIPPED_PREFIXES = ("mavo-base/src/fs/", "src/tests/", "src/bench/")

# Each kind of bypass: a pattern on one line of code (comments and strings
# removed first, save fopen's mode).
KINDS = {
    "ofstream": re.compile(r"\b(std::)?(basic_)?[of]stream\b.*std::ios(_base)?::(out|app|trunc)|\bofstream\b"),
    "fopen-write": re.compile(r"\bfopen\s*\([^;]*,\s*\"[^\"]*[wa+][^\"]*\"\s*\)"),
    "open-write": re.compile(r"\b(open|openat|creat|open_private_file)\s*\([^;]*\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND)\b"),
    "rename": re.compile(r"(\b|::)(rename|renameat|renameat2)\s*\("),
    "copy": re.compile(r"\b(copy_file|copy_file_exclusive)\s*\(|\bfs::copy\s*\(|std::filesystem::copy\s*\("),
    "atomic-write": re.compile(
        r"\b(write_file_atomic|write_file_atomic_steps|write_file_atomic_streamed|write_file_atomic_if_unchanged"
        r"|create_file_exclusive|write_private_file)\s*\("),
    "truncate": re.compile(r"\b(ftruncate|truncate)\s*\("),
    # A removal, a move or a folder made by path: a folder on the way traded
    # for a link after a check carries it outside. In the code below, whose
    # paths a model, a page or a repository names, these go through the
    # checked folder's handle (remove_file_within, remove_tree_within,
    # rename_within, make_folders in mavo-base/include/mavo_base/fs/folders.hpp).
    "by-path": re.compile(
        r"(\bfs|std::filesystem)::(remove|remove_all|rename|create_directory|create_directories)\s*\("
        r"|::(unlink|unlinkat|rmdir|mkdir|remove)\s*\("),
}
# The code the by-path kind is looked for in: the wiki (its imports too),
# skills and memory.
BY_PATH_SCOPE = ("mavo-ai-core/src/wiki/", "mavo-ai-core/src/skills/", "mavo-ai-core/src/config/memory.cpp",
                 "src/commands/wiki/", "src/commands/skills.cpp", "src/commands/memory.cpp")

# (file, kind) -> why it may write that way.
ALLOWED = {
    # New files under fresh names: nothing of the user's is there to lose.
    ("src/commands/session.cpp", "atomic-write"): "a session export page, a new file",
    ("mavo-ai-core/src/config/paths.cpp", "copy"): "first-run defaults, created exclusively where nothing is",
    ("mavo-ai-core/src/config/paths.cpp", "atomic-write"): "first-run identities.json, created exclusively",
    ("mavo-ai-core/src/config/file_io.cpp", "atomic-write"): "the exclusive create and copy the two lines above use",
    ("mavo-ai-core/src/config/file_io.hpp", "atomic-write"): "their declarations",
    ("mavo-ai-core/src/config/file_io.hpp", "copy"): "their declarations",
    ("mavo-ai-core/src/config/file_io.cpp", "copy"): "their definitions",
    ("mavo-ai-llm/src/providers/raw_copy.cpp", "open-write"): "a provider's raw answer kept for debugging, a new file",
    ("mavo-ai-llm/src/providers/raw_copy.cpp", "atomic-write"): "the same, its own private writer",
    ("mavo-ai-llm/src/providers/openai_compat.cpp", "open-write"): "a raw answer kept for debugging, a new file",
    ("mavo-ai-llm/src/providers/openai_compat.cpp", "atomic-write"): "that writer's definition",
    # Caches, indexes and lock files the program alone owns and can rebuild.
    ("code-analyzer/src/analyzer/pipeline.cpp", "atomic-write"): "the code analyzer's cache",
    ("mavo-ai-core/src/wiki/index/mod.cpp", "open-write"): "the wiki index database and its open lock",
    # Not the user's files.
    ("src/pty/posix.cpp", "open-write"): "the terminal device",
    ("src/platform/dialogs.cpp", "ofstream"): "scripted dialog answers of automated runs",
    ("src/browser/proxy.cpp", "atomic-write"): "the embedded browser engine's own profile preferences",
    # The log's own stream: opened once per run for adding only, never
    # emptied, under a shared lock that keeps every later start from moving
    # it while it is written; each line goes in through the facility's
    # append_to_open_user_file (whole, or cut back).
    ("src/app/startup.cpp", "open-write"): "the running window's log, opened for adding only and held for the run",
    ("mavo-base/src/log/file_writer.cpp", "open-write"): "a log file, opened for adding only and held while written",
    # Folders and temporaries the program makes at paths it chose itself.
    ("mavo-ai-core/src/wiki/dirs.cpp", "by-path"): "the wiki's own folders, made at its root",
    ("mavo-ai-core/src/wiki/index/mod.cpp", "by-path"): "the wiki root itself, the program's own path",
    # The agent's file tools write where the model asks, through the guard
    # and its late-append carry (their own path checks stand before it).
    ("mavo-ai-core/src/tools/write.cpp", "atomic-write"): "the write tool: guarded, or a new file",
}

# (file, kind): writers of the user's files that bypass the facility and are
# being moved onto it. Remove an entry once its writer uses user_file.hpp.
PENDING = set()

SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc")
STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')


def code_lines(text):
    """Each line with its number, comments removed; strings blanked except
    in fopen calls, whose mode decides."""
    in_block = False
    for number, line in enumerate(text.splitlines(), 1):
        out = ""
        i = 0
        while i < len(line):
            if in_block:
                end = line.find("*/", i)
                if end < 0:
                    i = len(line)
                    continue
                in_block = False
                i = end + 2
                continue
            if line.startswith("//", i):
                break
            if line.startswith("/*", i):
                in_block = True
                i += 2
                continue
            out += line[i]
            i += 1
        if "fopen" not in out:
            out = STRING.sub('""', out)
        yield number, out


def sources(root):
    for folder in CHECKED:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(d for d in dirs if d not in ("tests", "bench", "fuzz", "node_modules"))
            for name in sorted(files):
                if name.endswith(SOURCE_ENDINGS):
                    rel = os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/")
                    if not rel.startswith(SKIPPED_PREFIXES):
                        yield rel


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    found = {}
    for rel in sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, line in code_lines(text):
            for kind, pattern in KINDS.items():
                if kind == "by-path" and not rel.startswith(BY_PATH_SCOPE):
                    continue
                if pattern.search(line):
                    found.setdefault((rel, kind), number)
    failures = 0
    for (rel, kind), number in sorted(found.items()):
        if (rel, kind) in ALLOWED or (rel, kind) in PENDING:
            continue
        if kind == "by-path":
            print(f"{rel}:{number}: removes, moves or makes by path ({kind}): use the checked folder's "
                  f"calls in mavo_base/fs/folders.hpp, or list it in ALLOWED with the reason")
        else:
            print(f"{rel}:{number}: writes a file another way ({kind}): use mavo_base/fs/user_file.hpp, "
                  f"or list it in ALLOWED with the reason")
        failures += 1
    for rel, kind in sorted((set(ALLOWED) | PENDING) - set(found)):
        where = "PENDING" if (rel, kind) in PENDING else "ALLOWED"
        print(f"{rel}: no longer writes that way ({kind}); drop it from {where}")
        failures += 1
    print(f"{len(found)} writing places found; {failures} problems; {len(PENDING)} pending")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
