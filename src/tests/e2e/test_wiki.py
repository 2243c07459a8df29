#!/usr/bin/env python3
"""End-to-end test of the Wiki tab in the real window under Xvfb: a fresh HOME
and MAVO_WIKI_ROOT on a small wiki written before start; the page list shows
the groups after the start-up scan, the first page reads with a typeset
formula, highlighted code and a block reference, a page link and a block
reference are followed.
"""

import os
import shutil
import tempfile

import harness
from harness import check, click, wait_until, shot
from wiki_fixtures import read_text

PAGES = {
    "concepts/energy.md": (
        "# Energy ^b-energy01\n\n"
        "$$ E = mc^2 $$ ^b-energy02\n\n"
        "See [[Intro]] and ((b-intro002)), with $a^2 + b^2$ inline. ^b-energy03\n\n"
        "```python ^b-energy04\nprint('<b> & 中文')\n```\n"
    ),
    "pages/intro.md": "# Intro ^b-intro001\n\nFirst words, 1 < 2 & 中文 🙂. ^b-intro002\n",
}


def run_tests(h, root):
    s = h.start()
    s.wait_for("return !!document.querySelector('[data-testid=workspace-tab-wiki]');", 60)
    click(s, "[data-testid=workspace-tab-wiki]")
    # Pages open in the editor; these checks are the reading view's.
    s.wait_for("return !!document.querySelector('[data-testid=wiki-view-tab-read]');", 30)
    click(s, "[data-testid=wiki-view-tab-read]")
    check(wait_until(lambda: s.script(
        "const g = document.querySelector('[data-testid=wiki-page-group-concept]'); return !!g && g.innerText.includes('Energy');"),
        30), "the page list shows the concept page after the start-up scan")
    check(s.script("return document.querySelector('[data-testid=wiki-root]').textContent;") == root,
          "the header names the wiki root")
    check(wait_until(lambda: s.script(
        "return !!document.querySelector('[data-testid=wiki-read-panel] .wiki-math .katex');"), 20),
          "the first page reads with a typeset display formula")
    check(s.script("return !!document.querySelector('[data-testid=wiki-read-panel] .wiki-inline-math .katex');"),
          "the inline formula is typeset")
    check(s.script("return !!document.querySelector('[data-testid=wiki-read-panel] pre code.language-python span[class^=hljs]');"),
          "the code block is highlighted")
    check("print('<b> & 中文')" in read_text(s), "the code shows its text as written")
    check(s.script("""const r = document.querySelector('[data-testid=wiki-read-panel] .wiki-block-ref');
                      return r && r.dataset.blockId;""") == "b-intro002", "the block reference carries its id")
    check(s.script("return document.querySelector('[data-testid=wiki-page-group-page]').innerText.includes('Intro');"),
          "the Pages group lists the other page")
    shot(s, "e2e-wiki-1-read.png", settle=True)

    click(s, "[data-testid=wiki-read-panel] .wiki-page-link")
    check(wait_until(lambda: "First words, 1 < 2 & 中文 🙂." in read_text(s), 15), "the page link opens the linked page")
    shot(s, "e2e-wiki-2-link-followed.png", settle=True)

    click(s, "[data-testid='wiki-page-concepts/energy.md']")
    check(wait_until(lambda: "Energy" in read_text(s) and "First words" not in read_text(s), 15),
          "a click in the page tree opens the page")
    click(s, "[data-testid=wiki-read-panel] .wiki-block-ref")
    check(wait_until(lambda: "First words" in read_text(s), 15), "the block reference opens the page holding the block")
    check(s.script("return !document.querySelector('[data-testid=wiki-error]');"), "no error banner")
    s.quit_app()


def main():
    root = tempfile.mkdtemp(prefix="tarnel-e2e-wiki-")
    harness.write_pages(root, PAGES)
    # The harness hands its environment to the driver, which starts the program.
    os.environ["MAVO_WIKI_ROOT"] = root
    try:
        harness.main(lambda h: run_tests(h, root))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
