#!/usr/bin/env python3
"""End-to-end test of the Wiki tab's search, backlinks, graph and health panel
in the real window under Xvfb, on a fixture wiki written before start: a
search with a block-kind filter, a tag and words; a block hit opens its page
with the block selected and its backlinks shown; more results are loaded;
the Graph tab draws nodes and a double click opens a page; the health panel
lists a planted dead link, duplicate anchor and unanchored page.
"""

import os
import shutil
import tempfile

import harness
from harness import check, click, type_into, wait_until, shot

PAGES = {
    "concepts/solar.md": (
        "# Solar power #energy ^b-sol00001\n\n"
        "Solar panels turn light into power, 1 < 2 & 中文 🙂. ^b-sol00002\n\n"
        "See [[nowhere]] for more. ^b-sol00003\n"
    ),
    "pages/wind.md": "# Wind ^b-win00001\n\nWind energy borrows ((b-sol00002)) ideas. ^b-win00002\n",
    # Takes an anchor of solar.md: the index refuses it, the health check finds it.
    "pages/dup.md": "# Dup ^b-dup00001\n\ncopy ^b-sol00002\n",
    "pages/loose.md": "# Loose\n\nNo anchors in this page.\n",
    "pages/many.md": "# Many ^b-many0000\n\n" + "".join(f"alpha item {i} ^b-many{i:04d}\n\n" for i in range(1, 61)),
}


def count(s, css):
    return s.script("return document.querySelectorAll(arguments[0]).length;", css)


def text(s, css):
    return s.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)


def search(s, query):
    type_into(s, "[data-testid=wiki-search-input]", query)
    click(s, "[data-testid=wiki-search-button]")


def run_tests(h):
    s = h.start()
    s.wait_for("return !!document.querySelector('[data-testid=workspace-tab-wiki]');", 60)
    click(s, "[data-testid=workspace-tab-wiki]")
    check(wait_until(lambda: "Solar" in text(s, "[data-testid=wiki-page-group-concept]"), 30),
          "the page list shows the pages after the start-up scan")
    check(wait_until(lambda: "pages" in text(s, "[data-testid=wiki-stats]"), 30), "the header shows the counts")
    # The reading view: in this narrow pane the editor tab gives the sidebar's room to the editor.
    click(s, "[data-testid=wiki-view-tab-read]")

    search(s, "kind:heading tag:energy solar")
    check(wait_until(lambda: count(s, "[data-testid=wiki-search-block-result]") >= 1, 30),
          "a search with a block kind, a tag and words finds the heading")
    hits = s.script("return [...document.querySelectorAll('[data-testid=wiki-search-block-result]')].map(e => e.innerText);")
    check(all("heading" in h for h in hits) and any("Solar power" in h for h in hits), f"only headings are listed: {hits}")
    check(count(s, "[data-testid=wiki-search-page-result]") == 0, "a kind filter lists no pages")
    shot(s, "e2e-wiki-search-1-filters.png", settle=True)

    search(s, "panels")
    check(wait_until(lambda: count(s, "[data-testid=wiki-search-block-result]") == 1, 30), "a word search finds the block")
    click(s, "[data-testid=wiki-search-block-result]")
    check(wait_until(lambda: "b-sol00002" in text(s, "[data-testid=wiki-block-record]"), 30),
          "the block hit opens its page with that block selected")
    check(wait_until(lambda: "((b-sol00002))" in text(s, "[data-testid=wiki-backlinks]"), 30),
          "the right sidebar shows the selected block's backlink")
    check(count(s, "[data-testid=wiki-search-results]") == 0, "opening a hit closes the results")
    shot(s, "e2e-wiki-search-2-block-selected.png", settle=True)

    click(s, "[data-testid=wiki-backlink]")
    check(wait_until(lambda: "Wind energy borrows" in text(s, "[data-testid=wiki-read-panel]"), 30),
          "a backlink opens the referring page")

    search(s, "alpha")
    check(wait_until(lambda: count(s, "[data-testid=wiki-search-block-result]") == 50, 30), "the first 50 results")
    check("next 100" in text(s, "[data-testid=wiki-search-load-more]"), "load more offers the next 100")
    click(s, "[data-testid=wiki-search-load-more]")
    check(wait_until(lambda: count(s, "[data-testid=wiki-search-block-result]") == 60, 30), "load more brings the rest")
    shot(s, "e2e-wiki-search-3-load-more.png", settle=True)
    click(s, "[data-testid=wiki-clear-search-button]")

    health = "[data-testid=wiki-health-panel]"
    check(wait_until(lambda: "nowhere" in text(s, "[data-testid=wiki-health-dead-ref]"), 30), "the health panel lists the dead link")
    check("b-sol00002" in text(s, "[data-testid=wiki-health-duplicate]"), "the health panel lists the duplicate anchor")
    check("pages/loose.md" in text(s, health), "the health panel lists the unanchored page")
    shot(s, "e2e-wiki-search-4-health.png", settle=True)

    click(s, "[data-testid=wiki-view-tab-graph]")
    check(wait_until(lambda: count(s, "[data-testid=wiki-graph-node]") >= 3, 20), "the Graph tab draws nodes")
    # Room for the drawing: the page list folded (a narrow pane already gives
    # the drawing its whole width), the drawing scrolled into view.
    if s.script("const t = document.querySelector('[data-testid=wiki-page-tree-toggle]');"
                "return !!t && t.offsetParent !== null;"):
        click(s, "[data-testid=wiki-page-tree-toggle]")
    s.script("document.querySelector('[data-testid=wiki-graph-svg]').scrollIntoView({block: 'center'});")
    shot(s, "e2e-wiki-search-5-graph.png", settle=True)
    opened = s.script("""
        const n = document.querySelector("[data-testid=wiki-graph-node][data-id='concepts/solar.md']");
        if (!n) return false;
        n.dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));
        return true;""")
    check(opened, "the graph has the solar page")
    # Opening a page from the graph shows it in the editor tab.
    check(wait_until(lambda: "Solar panels turn light" in text(s, "[data-testid=wiki-block-editor]"), 30),
          "a double click on a node opens its page")
    check(s.script("return !document.querySelector('[data-testid=wiki-error]');"), "no error banner")
    s.quit_app()


def main():
    root = tempfile.mkdtemp(prefix="tarnel-e2e-wiki-search-")
    harness.write_pages(root, PAGES)
    os.environ["MAVO_WIKI_ROOT"] = root
    try:
        harness.main(run_tests)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
