#!/usr/bin/env python3
"""Splits a library's source files into unity-build groups.

Usage: unity_groups.py BATCH FILE...   prints one group number per file.
       unity_groups.py BATCH --list LIST [--weights TABLE --root DIR
                                          --bound MS --shared MS]
                                          LIST holds one "TARGET<tab>FILE"
                                          line per file; prints one group
                                          number per line, each target's
                                          files grouped on their own.

Files compiled as one unit share one scope, so two files that each define a
file-local helper of the same name (in an anonymous namespace, `static`, a
namespace-scope constant, alias, type or macro) cannot be in the same group,
when the one is defined in the other's namespace or in a namespace around it
(where lookup from the one file can find the other's). Names in two sibling
namespaces (`a::x` and `a::y`) stand apart: the log target constant each
file of a folder names alike kept a third of the units apart for nothing.
The files are taken in the given order (neighbours share most headers); each
joins the first of the last few groups that has room and no clash with it. Aliases may be repeated when they name the same thing. A
using-directive at namespace scope reaches the files after it: only files
that make the same directives themselves follow it in its group.

Room is at most BATCH files and, with a weights table, a unit's estimated
compile time within the bound. TABLE holds "PATH MILLISECONDS" lines: a file
compiled on its own, PATH below DIR. In a unit the headers and the templates
its files share are compiled once: a unit is estimated at its files' own
times, each less the shared part (but at least a fifth of its own time), and
the shared part once. A file missing from the table is weighed by its size at
its library's rate.

The reading is lexical and errs on the side of seeing a clash: a name seen
twice only makes a group smaller.
"""
import os
import re
import sys

_TOKEN = re.compile(r"namespace(?:\s+[\w:]+)?\s*\{|\{|\}|;")
_SKIP = {"if", "for", "while", "switch", "return", "operator", "sizeof", "decltype", "alignas", "noexcept",
         "requires", "static_assert", "template", "typename", "class", "struct", "enum", "union", "const",
         "constexpr", "auto", "void", "int", "bool", "char", "long", "unsigned", "double", "float", "size_t"}


def _strip(src):
    src = re.sub(r'R"([^(\s]*)\((.*?)\)\1"', '""', src, flags=re.S)
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < n and src[j] != c and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _declared(head):
    """The names a namespace-scope declaration head introduces: plain names,
    and aliases as "name=what it names"."""
    head = re.sub(r"\s+", " ", head).strip()
    if not head or head.startswith(("extern ", "friend ")) or head.startswith("using namespace"):
        return set()
    m = re.match(r"(?:namespace|using) (\w+) ?= ?(.*)$", head)
    if m:
        return {m.group(1) + "=" + m.group(2).replace(" ", "")}
    m = re.match(r"typedef .*?(\w+) ?$", head)
    if m:
        return {m.group(1)}
    head = re.sub(r"^template ?<.*?> ?(?=[A-Za-z_])", "", head)
    m = re.search(r"\b(?:struct|class|union|enum(?: class| struct)?) (\w+)(?: final)? ?(?::[^(]*)?$", head)
    if m:
        return {m.group(1)}
    lhs = head.split("=", 1)[0].strip()
    m = re.search(r"(~?[\w:]+) ?\((?!\*)", lhs)
    if m:
        name = m.group(1)
        if "::" in name or name in _SKIP:
            return set()
        return {name}
    m = re.search(r"([\w:]+) ?(?:\[[^\]]*\] ?)*(?:\{.*)?$", lhs)
    if m and "::" not in m.group(1) and m.group(1) not in _SKIP and " " in lhs:
        return {m.group(1)}
    return set()


def file_names(path):
    """(names the file defines at namespace scope, each as "NAMESPACE|NAME"
    (or "NAMESPACE|NAME=WHAT IT NAMES" for an alias; a macro as "#NAME"), the
    namespaces its using-directives at namespace scope open to the files
    after it)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    names = {"#" + m for m in re.findall(r"^\s*#\s*define\s+(\w+)", raw, re.M)}
    src = _strip(raw)
    src = re.sub(r"^\s*#.*?(?<!\\)$", "", src, flags=re.M)
    leaks = set()
    stack = []  # "ns" for a namespace body, "enum" for an enum's, else "other"
    namespaces = []  # the name of each namespace open, "" for an anonymous one
    pos = 0
    while True:
        m = _TOKEN.search(src, pos)
        if not m:
            break
        tok = m.group(0)
        head = src[pos:m.start()]
        at_ns_scope = all(k == "ns" for k in stack)
        if at_ns_scope and tok in "{;":
            path = "::".join(n for n in namespaces if n)
            names |= {n if n.startswith("#") else path + "|" + n for n in _declared(head)}
            d = re.search(r"using namespace ([\w:]+)\s*$", head)
            if d and tok == ";" and not d.group(1).endswith("literals"):
                leaks.add(d.group(1))
        if stack and stack[-1] == "enum" and tok in "};":
            names |= set(re.findall(r"(?:^|,)\s*(\w+)", head))
        if tok.startswith("namespace"):
            stack.append("ns")
            # An anonymous namespace's names are its enclosing namespace's.
            namespaces.append(tok[len("namespace"):-1].strip())
        elif tok == "{":
            unscoped_enum = at_ns_scope and re.search(r"\benum\b(?! class| struct)[^;]*$", head)
            stack.append("enum" if unscoped_enum else "other")
        elif tok == "}":
            if stack and stack.pop() == "ns":
                namespaces.pop()
        pos = m.end()
    return names, leaks


def _nested(a, b):
    """Whether one of two namespaces ("x::y", "" for the global one) is the
    other or encloses it."""
    a, b = a.split("::") if a else [], b.split("::") if b else []
    n = min(len(a), len(b))
    return a[:n] == b[:n]


def _by_name(names):
    """{name: [(namespace, what an alias names or None)]}."""
    out = {}
    for n in names:
        path, _, rest = n.rpartition("|")
        name, eq, value = rest.partition("=")
        out.setdefault(name, []).append((path, value if eq else None))
    return out


def _clash(names, seen):
    """Whether two sets of names (as file_names gives them) collide: a name
    defined by both, in one namespace or in one around the other, unless both
    are aliases of the same thing."""
    mine, theirs = _by_name(names), _by_name(seen)
    for name in mine.keys() & theirs.keys():
        for path, value in mine[name]:
            for other, other_value in theirs[name]:
                if not _nested(path, other):
                    continue
                if value is None or other_value is None or value != other_value:
                    return True
    return False


class Cost:
    """A unit's estimated compile time: its files' own times less the part
    they share, which the unit pays once."""

    def __init__(self, bound=None, shared=0):
        self.bound = bound
        self.shared = shared

    def added(self, weight):
        """What a file adds to a unit that already pays the shared part."""
        return max(weight - self.shared, weight // 5)

    def total(self, weights):
        if not weights:
            return 0
        return sum(self.added(w) for w in weights) + max(w - self.added(w) for w in weights)

    def fits(self, unit_weights, weight):
        if self.bound is None or not unit_weights:
            return True
        return self.total(unit_weights + [weight]) <= self.bound


def groups(files, batch, weights=None, cost=None, window=3):
    """A group number for each file: each file joins the first of the last
    few groups that has room and no clash, else starts a group of its own."""
    cost = cost or Cost()
    weights = weights or [0] * len(files)
    out = []
    open_groups = []  # [number, members, names, directives, weights]
    count = 0
    for path, weight in zip(files, weights):
        names, directives = file_names(path)
        for g in open_groups:
            if (g[1] < batch and cost.fits(g[4], weight) and not _clash(names, g[2])
                    and g[3] <= directives):
                break
        else:
            g = [count, 0, set(), set(), []]
            count += 1
            open_groups = (open_groups + [g])[-window:]
        out.append(g[0])
        g[1] += 1
        g[2] |= names
        g[3] |= directives
        g[4].append(weight)
    return out


def read_weights(path):
    """{path: milliseconds} from a weights table."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([^#].*) (\d+)$", line.rstrip("\n"))
            if m:
                table[m.group(1)] = int(m.group(2))
    return table


def file_weights(files, table, root):
    """Each file's weight: its entry in the table, else its size at the rate
    of the measured files among them (or of the whole table)."""
    def rel(p):
        return os.path.relpath(os.path.abspath(p), root)

    def rate(paths):
        ms = sum(table[rel(p)] for p in paths)
        size = sum(os.path.getsize(p) for p in paths)
        return (ms, size) if size else None

    known = [p for p in files if rel(p) in table]
    r = rate(known)
    if r is None:
        r = rate([os.path.join(root, p) for p in table if os.path.exists(os.path.join(root, p))]) or (1, 4)
    return [table[rel(p)] if rel(p) in table else os.path.getsize(p) * r[0] // r[1] for p in files]


def grouped_list(lines, batch, table=None, root=".", cost=None):
    """Group numbers for "TARGET<tab>FILE" lines, each target's files grouped
    as if given alone, in the order of the lines."""
    by_target = {}
    for target, path in lines:
        by_target.setdefault(target, []).append(path)
    numbers = {}
    for t, files in by_target.items():
        weights = file_weights(files, table, root) if table is not None else None
        numbers[t] = iter(groups(files, batch, weights, cost))
    return [next(numbers[t]) for t, _ in lines]


def _option(args, name, default=None):
    if name in args:
        return args[args.index(name) + 1]
    return default


if __name__ == "__main__":
    batch = int(sys.argv[1])
    args = sys.argv[2:]
    if args[:1] == ["--list"]:
        with open(args[1], encoding="utf-8") as f:
            lines = [tuple(line.rstrip("\n").split("\t", 1)) for line in f if line.strip()]
        table_path = _option(args, "--weights")
        table = read_weights(table_path) if table_path else None
        bound = _option(args, "--bound")
        cost = Cost(int(bound) if bound else None, int(_option(args, "--shared", "0")))
        result = grouped_list(lines, batch, table, _option(args, "--root", "."), cost)
    else:
        result = groups(args, batch)
    print("\n".join(str(g) for g in result))
