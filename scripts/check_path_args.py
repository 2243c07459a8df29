#!/usr/bin/env python3
"""Finds path arguments and file accesses of the tools and commands that
bypass the one path check (mavo_ai_core::path_utils::check_path).

1. A file opened, read, written or resolved in the tools' and commands'
   sources by a raw call (RegularFile::open, read_regular_file, ::open,
   std::ifstream, write_file_atomic, path_utils::resolve_path, ...) must say
   on its line, or within the three lines above, why its path needs no check
   or where it was checked: a comment "path-check: <reason>".
2. Every path argument of every tool (the string properties of its
   parameters() whose names are path-like) and of every command (the
   argument names of the command table) must have a row in the table test
   src/tests/path_arguments_test.cpp, so it is tried with every hostile path.

Usage: check_path_args.py [ROOT]. Prints each finding; exits 1 when there is
one.
"""

import os
import re
import sys

ACCESS_DIRS = ["mavo-ai-core/src/tools", "src/tools", "src/commands", "src/browser/operations.cpp"]
RAW_ACCESS = re.compile(
    r"RegularFile::open(_listed)?\(|read_regular_(text_)?file\(|read_file_bytes\(|std::[io]?fstream\b|"
    r"\bfopen\(|[^\w]::open\(|::openat\(|write_file_atomic\w*\(|copy_file\(|path_utils::resolve_path\("
)
MARK = "path-check:"
PATH_ARG = re.compile(r"(path$|Path$|dir$|^cwd$|^files?$|fileName$|folder|^page$|^scope$|^from$|^to$|^new_?[nN]ame$)")
TABLE_TEST = "src/tests/path_arguments_test.cpp"
TOOL_DIRS = [("mavo-ai-core/src/tools", "mavo-ai-core/include/mavo_ai_core/tools"), ("src/tools", "src/tools")]


def sources(root, place):
    full = os.path.join(root, place)
    if os.path.isfile(full):
        yield place
        return
    for base, _, files in os.walk(full):
        for name in sorted(files):
            if name.endswith(".cpp"):
                yield os.path.relpath(os.path.join(base, name), root)


def raw_accesses(root, problems):
    for place in ACCESS_DIRS:
        for rel in sources(root, place):
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")
            for i, line in enumerate(lines):
                code = line.split("//", 1)[0]
                if not RAW_ACCESS.search(code):
                    continue
                if any(MARK in l for l in lines[max(0, i - 3): i + 1]):
                    continue
                problems.append(f"{rel}:{i + 1}: raw file access without the path check "
                                f"(or a '{MARK} <reason>' comment): {line.strip()}")


def tool_arguments(root):
    """(tool name, argument) for each path-like string property of each tool."""
    out = []
    for src_dir, hdr_dir in TOOL_DIRS:
        for rel in sources(root, src_dir):
            text = open(os.path.join(root, rel), encoding="utf-8", errors="replace").read()
            m = re.search(r"::parameters\(\) const \{(.*?)\n\}", text, re.S)
            if not m:
                continue
            stem = os.path.splitext(os.path.basename(rel))[0]
            header = os.path.join(root, hdr_dir, stem + ".hpp")
            htext = open(header, encoding="utf-8").read() if os.path.isfile(header) else text
            names = re.findall(r'std::string name\(\) const override \{ return "([a-z_]+)"; \}', htext)
            if not names:
                continue
            for arg in sorted(set(re.findall(r'"([a-z_]+)"', m.group(1)))):
                if PATH_ARG.search(arg):
                    out.append((names[0], arg))
    return out


def command_arguments(root):
    out = []
    for name in sorted(os.listdir(os.path.join(root, "src/app"))):
        if not name.startswith("command_table"):
            continue
        text = open(os.path.join(root, "src/app", name), encoding="utf-8").read()
        for m in re.finditer(r'command\("([a-z_]+)",\s*[\w:]+((?:,\s*"[A-Za-z_]+")*)\)', text):
            for arg in re.findall(r'"([A-Za-z_]+)"', m.group(2)):
                if PATH_ARG.search(arg):
                    out.append((m.group(1), arg))
    return out


def table_rows(root):
    text = open(os.path.join(root, TABLE_TEST), encoding="utf-8").read()
    return set(re.findall(r'\{"([a-z_]+)[^"]*", "([A-Za-z_]+)"', text))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = []
    raw_accesses(root, problems)
    rows = table_rows(root)
    args = tool_arguments(root) + command_arguments(root)
    for owner, arg in args:
        if (owner, arg) not in rows:
            problems.append(f"{TABLE_TEST}: no row tries the path argument {arg!r} of {owner!r}")
    for p in problems:
        print(p)
    print(f"{len(args)} path arguments of tools and commands; {len(problems)} finding(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
