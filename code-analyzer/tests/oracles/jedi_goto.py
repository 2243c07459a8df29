"""Where jedi lands from each call site.

Reads a JSON list of call sites on standard input: {root, file, line, col,
name} with `file` relative to `root`, `line` from 1 and `col` the byte
column of the call. Writes one answer per site to standard output: the
definition's file relative to the root and its line, or null when jedi
finds nothing inside the root. The callee name is looked for on the call's
line at or after the call's column, so that a call such as self.run()
asks about run rather than self.
"""
import json
import os
import sys

import jedi


def main():
    sites = json.load(sys.stdin)
    scripts = {}
    out = []
    for s in sites:
        path = os.path.join(s["root"], s["file"])
        script = scripts.get(path)
        if script is None:
            project = jedi.Project(s["root"], added_sys_path=[s["root"]])
            with open(path, encoding="utf-8") as f:
                script = jedi.Script(f.read(), path=path, project=project)
            scripts[path] = script
        lines = script._code_lines
        text = lines[s["line"] - 1].encode("utf-8")
        at = text.find(s["name"].encode("utf-8"), s["col"])
        if at < 0:
            out.append(None)
            continue
        col = len(text[:at].decode("utf-8", "replace"))
        found = None
        try:
            names = script.goto(s["line"], col, follow_imports=True)
        except Exception:
            names = []
        for n in names:
            if n.module_path is None or n.line is None:
                continue
            rel = os.path.relpath(str(n.module_path), s["root"])
            if rel.startswith(".."):
                continue
            found = {"file": rel.replace(os.sep, "/"), "line": n.line}
            break
        out.append(found)
    json.dump(out, sys.stdout)


main()
