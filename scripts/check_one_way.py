#!/usr/bin/env python3
"""Finds a road around the one way of doing something that must be done one way.

  tools  Every agent's tools are built by the one builder, which takes the
         mode the agent works in (commands::tools_from_names, and
         commands::tools_for_mode over it, in src/commands/tool_sets.cpp): in
         plan mode it builds only read-only tools. Outside that file no
         source constructs a tool or wraps one for an agent, and in the
         program (src/) every list handed to an agent (set_tools, or an
         agent state's tools) is a variable that file's builder filled.
  git    Every git command on a repository under analysis goes through
         run_git (code-analyzer/src/analyzer/git.cpp), which turns the
         repository's own programs off: no other source names git as a
         program to start.

Tests, benchmarks and fuzzers are not checked. Usage:
check_one_way.py tools|git [ROOT] (the clone, by default this script's parent
folder). Prints every road around and exits 1 when there is one.
"""

import os
import re
import sys

SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc")
CODE_ROOTS = ["src", "mavo-base", "mavo-ai-llm", "mavo-ai-agent", "mavo-ai-core", "code-analyzer"]
SKIPPED_DIRS = {"tests", "bench", "fuzz", "testsupport"}

TOOL_BUILDER = "src/commands/tool_sets.cpp"
# Where the adapter that wraps a tool for an agent is defined.
TOOL_ADAPTER = {"src/tools/tool_adapter.cpp", "src/tools/tool_adapter.hpp"}
GIT_RUNNER = "code-analyzer/src/analyzer/git.cpp"

TOOL_MADE = re.compile(r"make_(?:shared|unique)<\s*(?:const\s+)?[\w:]*Tool\s*>|\bnew\s+[\w:]*Tool\b|\bwrap_tools\s*\(")
TOOLS_GIVEN = re.compile(
    r"\bset_tools\s*\(\s*(?P<a>[^;]*?)\s*\)\s*;|\.tools\s*=\s*(?P<b>[^;=][^;]*?)\s*;"
    r"|\.tools\s*\.\s*(?P<c>push_back|emplace_back|insert|assign|swap)\b"
)
BUILT_BY = r"\b{name}\s*=\s*(?:commands::)?(?:tools_for_mode|tools_from_names)\s*\("
# git named as the program of an argument list or a call, or a command line
# starting with it handed to a shell ("git diff failed" in a message is no
# start).
GIT_STARTED = re.compile(r'"git"\s*[,})]|\b(?:popen|system|exec\w*|spawn\w*)\s*\(\s*"git\s')
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def sources(root):
    for top in CODE_ROOTS:
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
            for name in sorted(files):
                if name.endswith(SOURCE_ENDINGS):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root).replace(os.sep, "/"), path


def code_of(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    # Comments go, their line breaks stay, so that line numbers hold.
    return COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)


def line_of(text, at):
    return text.count("\n", 0, at) + 1


def given_name(expr):
    m = re.fullmatch(r"(?:std::move\(\s*(\w+)\s*\)|(\w+))", expr.strip())
    return (m.group(1) or m.group(2)) if m else None


def check_tools(root):
    found = []
    for rel, path in sources(root):
        if rel == TOOL_BUILDER:
            continue
        text = code_of(path)
        if rel not in TOOL_ADAPTER:
            for m in TOOL_MADE.finditer(text):
                found.append(f"{rel}:{line_of(text, m.start())}: builds a tool outside {TOOL_BUILDER}: {m.group(0)}")
        if not rel.startswith("src/"):
            continue
        for m in TOOLS_GIVEN.finditer(text):
            if m.group("c"):
                found.append(f"{rel}:{line_of(text, m.start())}: adds to an agent's tools outside {TOOL_BUILDER}")
                continue
            expr = m.group("a") if m.group("a") is not None else m.group("b")
            name = given_name(expr)
            if name is None or not re.search(BUILT_BY.format(name=re.escape(name)), text):
                found.append(
                    f"{rel}:{line_of(text, m.start())}: gives an agent tools not built by "
                    f"tools_from_names/tools_for_mode: {m.group(0).strip()}"
                )
    return found


def check_git(root):
    found = []
    for rel, path in sources(root):
        if rel == GIT_RUNNER:
            continue
        text = code_of(path)
        for m in GIT_STARTED.finditer(text):
            found.append(f"{rel}:{line_of(text, m.start())}: starts git outside {GIT_RUNNER}: {m.group(0)}")
    return found


def main(argv):
    if len(argv) < 2 or argv[1] not in ("tools", "git"):
        print(__doc__)
        return 2
    root = argv[2] if len(argv) > 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = check_tools(root) if argv[1] == "tools" else check_git(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
