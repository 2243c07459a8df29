#!/usr/bin/env python3
"""How long large generated wiki pages take to open in the Wiki tab's block
editor of the real window under Xvfb: from the click on the page until the
editor shows the page's first block, and until it holds the page's last one;
with the longest stretch in between during which the page's thread did not
get to run a timer (the window did not answer). A benchmark: it prints
figures and checks nothing.

  bench_wiki_window.py --binary B --driver D --xvfb-run X --out-dir O [--kb 100,900] [--formula-kb 100]
"""

import os
import shutil
import tempfile
import time

import harness
from harness import click, wait_until


def generated_page(size, formulas=False, seed=7, prefix="b-"):
    """A page of about `size` bytes mixing the common kinds of block, all anchored.

    Returns the text and the anchors of its first and last blocks.
    """
    state = [seed]

    def rnd():
        state[0] = (state[0] * 1103515245 + 12345) % 2**32
        return state[0] / 2**32

    words = ["alpha", "beta", "wiki", "block", "**bold**", "*it*", "`code`", "[web](https://e.x/a)", "[[Other Page]]",
             "#tag", "\\<fast\\>", "\\*", "中文", "😀"]
    if formulas:
        words.append("$x^2$")

    def sentence(n):
        return " ".join(words[int(rnd() * len(words))] for _ in range(n))

    out = ["---", "title: Generated", "---", ""]
    n = [0]

    def anchor():
        a = f"{prefix}{n[0]:x}"
        n[0] += 1
        return a

    first = None
    last = None
    total = 40
    while total < size:
        k = int(rnd() * 10)
        if k == 0:
            a = anchor()
            b = f"## Heading {n[0]} ^{a}"
        elif k <= 4:
            a = anchor()
            b = f"{sentence(12 + int(rnd() * 20))} ^{a}"
        elif k <= 6:
            items = []
            for _ in range(4):
                top = anchor()
                a = anchor()
                items.append(f"- {sentence(6)} ^{top}\n  - nested {sentence(3)} ^{a}")
            b = "\n".join(items)
        elif k == 7:
            a = anchor()
            b = f"```ts ^{a}\nconst x = 1;\nfunction f() {{ return x; }}\n```"
        elif k == 8:
            a = anchor()
            b = f"| a | b |\n| --- | --- |\n| {sentence(2)} | {sentence(2)} ^{a} |"
        else:
            a = anchor()
            b = f"> {sentence(8)} ^{a}"
        first = f"{prefix}0"
        last = a
        out += [b, ""]
        total += len(b.encode()) + 2
    return "\n".join(out), first, last


def awkward_pages():
    """Pages of one shape taken to the extreme: {name: (text, first anchor, last anchor, label)}."""
    words = ["alpha", "**bold**", "中文", "😀", "\\<fast\\>", "`code`", "$x^2$", "[[Other Page]]"]
    para = []
    size = 0
    i = 0
    while size < 200 * 1024:
        w = words[i % len(words)]
        para.append(w)
        size += len(w.encode()) + 1
        i += 1
    nested = "\n".join("  " * (k % 8) + f"- item {k} 中文 😀 ^b-nest-{k}" for k in range(5000))
    return {
        "pages/one-paragraph.md": ("# One paragraph ^b-para-0\n\n" + " ".join(para) + " ^b-para-1\n", "b-para-0", "b-para-1",
                                   "one 200 KB paragraph"),
        "pages/nested-items.md": (nested + "\n", "b-nest-0", "b-nest-4999", "5,000 nested list items"),
    }


# Runs in the page: clicks the page in the list and watches, from a timer
# that runs only when the page's thread is free, for the first and the last
# block in the editor.
WATCH = """
const [page, first, last] = arguments;
const el = document.querySelector(`[data-testid="wiki-page-${page}"]`);
if (!el) return false;
const w = window.__wikiOpenBench = {t0: performance.now(), first: null, whole: null, gap: 0, gapBefore: 0};
let prev = w.t0;
// Steps the page reports while it opens (a debugging aid: only a build that marks them fills this).
const steps = window.__wikiTimes = [];
let mark = w.t0;
window.__T = (k) => { const now = performance.now(); const e = steps.find((s) => s[0] === k);
  if (e) { e[1] += now - mark; e[2]++; } else steps.push([k, now - mark, 1]); mark = now; };
const tick = () => {
  const now = performance.now();
  w.gap = Math.max(w.gap, now - prev);
  prev = now;
  if (w.first === null && document.querySelector(`.bn-editor [data-id="${first}"]`)) { w.first = now - w.t0; w.gapBefore = w.gap; }
  if (w.first !== null && document.querySelector(`.bn-editor [data-id="${last}"]`)) { w.whole = now - w.t0; return; }
  setTimeout(tick, 10);
};
setTimeout(tick, 0);
el.click();
return true;
"""


def measure(h, pages, start):
    s = h.start()
    s.wait_for("return !!document.querySelector('[data-testid=workspace-tab-wiki]');", 60)
    click(s, "[data-testid=workspace-tab-wiki]")
    for name in [start, *pages]:
        wait_until(lambda: s.script("return !!document.querySelector(arguments[0]);", f'[data-testid="wiki-page-{name}"]'), 120)
    for name, (text, first, last, label) in pages.items():
        s.script("document.querySelector(arguments[0]).click(); return true;", f'[data-testid="wiki-page-{start}"]')
        wait_until(lambda: s.script("return !!document.querySelector('.bn-editor [data-id=\"b-start001\"]');"), 120)
        if not s.script(WATCH, name, first, last):
            print(f"window {label}: the page is not in the list")
            continue
        deadline = time.time() + harness.ARGS.timeout
        result = None
        while time.time() < deadline:
            try:
                r = s.script("return window.__wikiOpenBench;")
                if r and r.get("whole") is not None:
                    result = r
                    break
            except Exception:  # noqa: BLE001 - the page may not answer while it works
                pass
            time.sleep(0.5)
        if result is None:
            r = None
            try:
                r = s.script("return window.__wikiOpenBench;")
            except Exception:  # noqa: BLE001
                pass
            shown = "not yet" if not r or r.get("first") is None else f"after {r['first'] / 1000:.1f} s"
            print(f"window {label}: not whole after {harness.ARGS.timeout:.0f} s (first blocks {shown})")
            break
        print(f"window {label} ({len(text.encode()) // 1024} KB file): first blocks shown after {result['first'] / 1000:.2f} s, "
              f"whole after {result['whole'] / 1000:.2f} s; longest stretch without answering "
              f"{result['gapBefore'] / 1000:.2f} s before the first blocks, {result['gap'] / 1000:.2f} s overall")
        times = s.script("return window.__wikiTimes || null;")
        if times:
            print("  steps (ms): " + ", ".join(f"{k} {v:.0f}" + (f" x{c}" if c > 1 else "") for k, v, c in times))
        s.script("window.__wikiTimes = [];")
    s.quit_app()


def main():
    def options(p):
        p.add_argument("--kb", default="100,900")
        p.add_argument("--formula-kb", default="")
        p.add_argument("--timeout", type=float, default=600)
        p.add_argument("--awkward", action="store_true", help="also one 200 KB paragraph and 5,000 nested items")
    harness.parse_standard_args(options)
    cases = [(int(k), False) for k in harness.ARGS.kb.split(",") if k] + [(int(k), True) for k in harness.ARGS.formula_kb.split(",") if k]
    root = tempfile.mkdtemp(prefix="tarnel-bench-wiki-window-")
    pages = {}
    for kb, formulas in cases:
        # Anchors of their own per page, so that the watch cannot see the previous page's blocks.
        text, first, last = generated_page(kb * 1024, formulas, prefix=f"b-{kb}{'f' if formulas else ''}-")
        name = f"pages/big{kb}{'f' if formulas else ''}.md"
        pages[name] = (text, first, last, f"{kb} KB{' with inline formulas' if formulas else ''}")
    if harness.ARGS.awkward:
        pages.update(awkward_pages())
    # Each page is opened from this small one, so that the editor holds none of the measured page before.
    start = "pages/0-start.md"
    harness.write_pages(root, {start: "# Start ^b-start001\n", **{k: v[0] for k, v in pages.items()}})
    os.environ["MAVO_WIKI_ROOT"] = root
    try:
        harness.main(lambda h: measure(h, pages, start), done_text=None)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
