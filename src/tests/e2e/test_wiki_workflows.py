#!/usr/bin/env python3
"""End-to-end test of the Wiki tab's "AI Organize" box and the health panel's
duplicate-anchor repair in the real window under Xvfb: a maintenance run plans
anchor steps for an unanchored page and a duplicated anchor, and applying it
(after the question about the open page's unsaved edits) ends "completed"
with the anchors in the files; a Markdown file is ingested and shows its
source and concept steps; a task is cancelled; a duplicate written meanwhile
is fixed from the health panel; in Chinese the statuses and titles are
translated.
"""

import json
import os
import shutil
import tempfile

import harness
from harness import check, click, click_text, wait_until, shot
from wiki_fixtures import read_file, dialog_title, editor_text, caret_to_end, type_keys

PAGES = {
    "pages/loose.md": "# Loose\n\nNo anchors here, 1 < 2 中文.\n",
    "pages/one.md": "# One ^b-oneaaaa1\n\nAlpha ^b-dupbbbb1\n",
    # The link's fragment names the first block: a repair must leave it alone.
    "pages/two.md": "# Two ^b-twoaaaa1\n\nBeta ^b-dupbbbb1\n\nSee [[pages/one#^b-dupbbbb1]]\n",
}
SOURCE = "# Photosynthesis notes\n\nLight reactions make ATP & NADPH 🙂.\n\n## Calvin cycle\n\nCarbon fixation.\n"


def text(s, testid):
    return s.script("const [id] = arguments; const e = document.querySelector(`[data-testid=${id}]`);"
                    " return e ? e.textContent : null;", testid)


def box_text(s):
    return text(s, "wiki-workflows-panel") or ""


def status(s):
    return text(s, "wiki-workflow-status")


def notice(s):
    return text(s, "wiki-notice") or ""


def step_titles(s):
    return s.script("return [...document.querySelectorAll('[data-testid=wiki-workflow-operation] .wiki-workflow-op-title')]"
                    ".map(e => e.textContent);")


def events(s):
    return s.script("return [...document.querySelectorAll('[data-testid=wiki-workflow-event]')].map(e => e.textContent);")


def confirm_instructions(s):
    check(wait_until(lambda: s.script("const e = document.querySelector('[data-testid=wiki-dialog-input]');"
                                      " return !!e && e.tagName === 'TEXTAREA';"), 10),
          "the instructions question opens with a text area")
    click(s, "[data-testid=wiki-dialog-confirm]")


def run_tests(h, root, answers, source):
    s = h.start()
    s.wait_for("return !!document.querySelector('[data-testid=workspace-tab-wiki]');", 60)
    click(s, "[data-testid=workspace-tab-wiki]")
    check(wait_until(lambda: "No workflow tasks yet." in box_text(s), 30), "the AI Organize box starts empty")
    check(wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=wiki-health-duplicate]').length;") == 1, 30),
          "the health panel lists the duplicated anchor")

    # --- a maintenance run ---
    click(s, "[data-testid=wiki-workflow-maintenance-button]")
    confirm_instructions(s)
    check(wait_until(lambda: status(s) == "awaiting confirmation", 30), "the maintenance plan awaits confirmation")
    check(wait_until(lambda: "Workflow plan created." in notice(s), 10), "the notice tells the plan was created")
    titles = step_titles(s)
    check("Assign anchors in pages/loose.md" in titles, f"a step assigns anchors to the unanchored page ({titles})")
    check("Fix duplicate anchor b-dupbbbb1" in titles, f"a step fixes the duplicate ({titles})")
    check(s.script("return document.querySelector('[data-testid=wiki-workflow-select]').selectedOptions[0].textContent;")
          == "Wiki maintenance", "the select shows the maintenance task")
    check(wait_until(lambda: "Maintenance plan ready." in events(s), 10), f"the events show the plan ({events(s)})")
    shot(s, "e2e-wiki-workflows-2-maintenance-plan.png", settle=True)

    # Apply with unsaved edits in the open page: asked first.
    check(wait_until(lambda: "No anchors here" in editor_text(s), 20), "the first page is open in the editor")
    caret_to_end(s)
    type_keys(s, " edited")
    check(wait_until(lambda: text(s, "wiki-save-state") == "Unsaved changes", 10), "the edit marks the page unsaved")
    click(s, "[data-testid=wiki-workflow-apply-button]")
    check(wait_until(lambda: dialog_title(s) == "Unsaved wiki changes", 10), "applying with unsaved edits asks first")
    shot(s, "e2e-wiki-workflows-3-apply-asks.png", settle=True)
    click(s, "[data-testid=wiki-dialog-confirm]")
    check(wait_until(lambda: status(s) == "completed", 30), "the applied maintenance run ends completed")
    check(wait_until(lambda: "Workflow applied and verified." in notice(s), 10), "the notice tells it was applied")
    check(events(s)[:1] == ["Maintenance workflow created."], f"events in creation order ({events(s)})")
    check("Workflow apply started." in events(s), "the events show the apply")
    steps = s.script("return [...document.querySelectorAll('[data-testid=wiki-workflow-step-status]')].map(e => e.textContent);")
    check(all(x == "applied" for x in steps), f"every anchor step is applied ({steps})")
    loose = read_file(root, "pages/loose.md") or ""
    check("# Loose ^b-" in loose and "中文. ^b-" in loose, "the unanchored page's blocks carry anchors")
    two = read_file(root, "pages/two.md") or ""
    check("Beta ^b-" in two and "Beta ^b-dupbbbb1" not in two, "the later duplicate got a new id")
    check("Alpha ^b-dupbbbb1" in (read_file(root, "pages/one.md") or ""), "the first occurrence keeps its id")
    check("[[pages/one#^b-dupbbbb1]]" in two, "the link's fragment still names the first block")
    check(wait_until(lambda: "^b-" in editor_text(s) or s.script(
        "return !!document.querySelector('.bn-editor [data-id^=\"b-\"]');"), 10) and "edited" not in editor_text(s),
          "the open page was read again with its anchors")
    shot(s, "e2e-wiki-workflows-4-applied.png", settle=True)

    # --- an ingest ---
    with open(answers, "w") as f:
        json.dump({"open": source}, f)
    click(s, "[data-testid=wiki-workflow-ingest-button]")
    confirm_instructions(s)
    check(wait_until(lambda: (s.script("return document.querySelector('[data-testid=wiki-workflow-select]').selectedOptions[0].textContent;")
                              or "").startswith("Ingest "), 30), "the new ingest task is selected")
    titles = step_titles(s)
    check(any(t.startswith("Create or extend sources/") for t in titles), f"a source step is planned ({titles})")
    check(any(t.startswith("Create or extend concepts/") for t in titles), f"a concept step is planned ({titles})")
    check(wait_until(lambda: "Ingest plan ready." in events(s), 10), f"the events show the ingest plan ({events(s)})")
    shot(s, "e2e-wiki-workflows-5-ingest-plan.png", settle=True)

    # --- cancel it ---
    click(s, "[data-testid=wiki-workflow-cancel-button]")
    check(wait_until(lambda: status(s) == "cancelled", 20), "the cancelled task shows cancelled")
    check("Workflow cancelled." in notice(s), "the notice tells it was cancelled")
    check(s.script("return document.querySelector('[data-testid=wiki-workflow-apply-button]').disabled;"),
          "a cancelled task cannot be applied")

    # --- a duplicate written meanwhile, fixed from the health panel ---
    with open(os.path.join(root, "pages/three.md"), "w", encoding="utf-8") as f:
        f.write("# Three ^b-threeaa1\n\nGamma ^b-oneaaaa1\n")
    click_text(s, "[data-testid=wiki-health-panel] button", "Refresh")
    check(wait_until(lambda: "b-oneaaaa1" in (text(s, "wiki-health-duplicate") or ""), 20),
          "the health panel lists the new duplicate")
    # The right sidebar sits beyond the narrow tab's edge: clicked from the page.
    s.script("document.querySelector('[data-testid=wiki-health-fix-duplicate]').click(); return true;")
    check(wait_until(lambda: "Fixed 1 duplicate anchors for b-oneaaaa1." in notice(s), 20),
          "fixing the duplicate reports the changed location")
    three = read_file(root, "pages/three.md") or ""
    check("# One ^b-oneaaaa1" in (read_file(root, "pages/one.md") or ""), "the first occurrence keeps its id")
    check("Gamma ^b-" in three and "^b-oneaaaa1" not in three, "the later occurrence got a new id")
    check(wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=wiki-health-duplicate]').length;") == 0, 10),
          "the health panel lists no duplicate any more")
    shot(s, "e2e-wiki-workflows-6-fixed-duplicate.png", settle=True)

    # --- in Chinese ---
    click(s, "[data-testid=menu-mode]")
    check(wait_until(lambda: click_text(s, "[data-testid=menu-dropdown] .menu-entry", "中文"), 10), "the language entry")
    check(wait_until(lambda: status(s) == "已取消", 10), "the status reads in Chinese")
    labels = s.script("return [...document.querySelectorAll('[data-testid=wiki-workflow-select] option')].map(o => o.textContent);")
    check("Wiki 维护" in labels and any(x.startswith("智能导入 ") for x in labels), f"task titles in Chinese ({labels})")
    s.script("const e = document.querySelector('[data-testid=wiki-workflow-select]');"
             " const v = [...e.options].find(o => o.textContent === 'Wiki 维护').value;"
             " const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;"
             " set.call(e, v); e.dispatchEvent(new Event('change', {bubbles: true})); return true;")
    check(wait_until(lambda: status(s) == "已完成", 10), "the completed maintenance task reads in Chinese")
    check(any(t.startswith("为 pages/loose.md") for t in step_titles(s)), f"step titles in Chinese ({step_titles(s)})")
    check(wait_until(lambda: "工作流开始应用。" in events(s), 10), f"events in Chinese ({events(s)})")
    shot(s, "e2e-wiki-workflows-7-chinese.png", settle=True)
    check(s.script("return !document.querySelector('[data-testid=wiki-error]');"), "no error banner")
    s.quit_app()


def main():
    root = tempfile.mkdtemp(prefix="tarnel-e2e-wiki-workflows-")
    harness.write_pages(root, PAGES)
    outside = tempfile.mkdtemp(prefix="tarnel-e2e-wiki-source-")
    source = os.path.join(outside, "photosynthesis notes.md")
    with open(source, "w", encoding="utf-8") as f:
        f.write(SOURCE)
    answers = os.path.join(outside, "answers.json")
    with open(answers, "w") as f:
        json.dump({}, f)
    os.environ["MAVO_WIKI_ROOT"] = root
    os.environ["TARNEL_DIALOG_ANSWERS"] = answers
    try:
        harness.main(lambda h: run_tests(h, root, answers, source))
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)


if __name__ == "__main__":
    main()
