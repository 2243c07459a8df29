#!/usr/bin/env python3
"""End-to-end test of editing the wiki in the real window under Xvfb: a
paragraph and a "[[" link typed in the block editor are saved with an anchor
and read back; a change made by another writer meanwhile is caught on the
next save; a page with links and an attachments folder is renamed; a page is
deleted; clicking the open page with unsaved changes asks first; the code
block's language control, typing in an inline formula's box and the block
side menu kept shown while the pointer is on it.
"""

import os
import shutil
import tempfile
import time

import harness
from harness import check, ok_value, find, click, on_live_element, wait_until, press, shot, start_scripts_hold, TAB, ESCAPE, CTRL
from wiki_fixtures import read_file, dialog_title, editor_text, caret_to_end, type_keys

PAGES = {
    "concepts/energy.md": "# Energy ^b-energy01\n\n![pic](energy.assets/pic.png) ^b-energy02\n\nSee [[intro]]. ^b-energy03\n",
    "pages/intro.md": "# Intro ^b-intro001\n\nFirst words, 1 < 2 & 中文 🙂. ^b-intro002\n",
    "pages/old.md": "# Old ^b-oldpage1\n\nlinks to [[concepts/energy]] ^b-oldpage2\n",
    "pages/tools.md": "# Tools ^b-tools001\n\n```go ^b-tools002\nx := 1\n```\n\nMass $m$ here. ^b-tools003\n",
}



def first_suggestion_has(s, text):
    """Whether the open suggestion menu's first item names `text` (the menu
    has taken what was typed)."""
    return s.script("""const i = document.querySelector('.bn-suggestion-menu .bn-suggestion-menu-item, .bn-suggestion-menu [id^=bn-suggestion-menu-item-]');
                       return !!i && i.innerText.toLowerCase().includes(arguments[0]);""", text)

def open_page(s, page):
    s.script("""const [id] = arguments;
                const el = document.querySelector(`[data-testid="wiki-page-${id}"]`);
                if (el) { el.click(); return true; }
                return false;""", page)


def type_at_end(s, text):
    """Types text after the last block. A save draws the editor again a
    moment after the old one answered, so the caret and the typing are
    tried again together when the editor went away under them."""
    def act():
        caret_to_end(s)
        type_keys(s, text)
    on_live_element(act, timeout=20)


def run_tests(h, root):
    s = h.start()
    s.wait_for("return !!document.querySelector('[data-testid=workspace-tab-wiki]');", 60)
    # The block editor's code is a part of the page loaded from the program's
    # resources when the Wiki tab is first shown, not at the start.
    # (The first half shows the scripts could be read.)
    check(start_scripts_hold(s, "message-input") and not start_scripts_hold(s, "bn-block-outer"),
          "the block editor's code is not among the scripts loaded at the start")
    # Showing the Wiki tab, opening pages in its editor, switching to another tab and back change
    # nothing of the document's style: the engine answers each sheet put in, taken out or
    # rewritten by restyling the whole page, seconds beside a long conversation. (Before: each
    # page opened and each switch away took out and put back the editing core's, the
    # placeholders' and the controls library's style elements.)
    harness.style_changes(s, True)
    click(s, "[data-testid=workspace-tab-wiki]")
    check(wait_until(lambda: s.script("return !!document.querySelector('[data-testid=\"wiki-page-pages/intro.md\"]');"), 30),
          "the page list shows the pages after the start-up scan")
    def shows(page, text):
        # (asked again while the tab's own first page, opened as it is shown, may still come after)
        for _ in range(3):
            open_page(s, page)
            # The editor's code is loaded now too: the limit only bounds a hang on a loaded machine.
            if wait_until(lambda: text in editor_text(s), 30):
                return True
        return False
    check(shows("pages/tools.md", "x := 1"), "the page opens in the block editor")
    check(shows("pages/intro.md", "First words"), "another page opens in the block editor")
    click(s, "[data-testid=workspace-tab-skills]")
    check(wait_until(lambda: not s.script("return !!document.querySelector('.bn-editor');"), 10), "the Wiki tab is left")
    click(s, "[data-testid=workspace-tab-wiki]")
    check(wait_until(lambda: "First words" in editor_text(s), 30), "the page is shown again with the tab")
    time.sleep(1)
    changes = harness.style_changes(s, True)
    check(not changes, f"the Wiki tab shown, pages opened, the tab left and shown again leave the document's style as it was: {changes}")
    check(s.script("return document.querySelector('[data-testid=wiki-save-state]').textContent;") == "Saved",
          "a freshly opened page has no unsaved changes")

    # A new empty line shows the placeholder (the page's rules for it, its text from the editor).
    type_at_end(s, "\uE007")
    hint = lambda: s.script("""const b = document.querySelector('.bn-editor .bn-block-content[data-is-empty-and-focused]');
                               return b ? getComputedStyle(b, '::after').content : null;""")
    check(wait_until(lambda: hint() not in (None, "none", "normal"), 10) and "Select" in hint(),
          f"the empty line the cursor is in shows the placeholder: {hint()}")
    # Type a paragraph and a page link from the "[[" menu.
    type_keys(s, "Typed 1 < 2 中文 [[")
    check(wait_until(lambda: s.script("return !!document.querySelector('.bn-suggestion-menu');"), 10),
          "typing [[ opens the page menu")
    type_keys(s, "energ")
    check(wait_until(lambda: first_suggestion_has(s, "energy"), 10), "the page menu follows the typed name")
    type_keys(s, "\uE007")
    check(wait_until(lambda: "[[concepts/energy]]" in editor_text(s), 10), "choosing a page completes the link")
    check(wait_until(lambda: s.script("return document.querySelector('[data-testid=wiki-save-state]').textContent;")
                     == "Unsaved changes", 10), "the edit marks the page unsaved")
    shot(s, "e2e-wiki-edit-1-typed.png", settle=True)
    click(s, "[data-testid=wiki-save-button]")
    check(wait_until(lambda: "Typed 1 < 2 中文 [[concepts/energy]] ^b-" in (read_file(root, "pages/intro.md") or ""), 20),
          "the saved file holds the typed block with an anchor")
    text = read_file(root, "pages/intro.md") or ""
    check(text.startswith("# Intro ^b-intro001\n\nFirst words, 1 < 2 & 中文 🙂. ^b-intro002\n\n"),
          "untouched blocks stay byte for byte")
    check(wait_until(lambda: s.script("return document.querySelector('[data-testid=wiki-save-state]').textContent;")
                     == "Saved", 10), "the page is saved")
    click(s, "[data-testid=wiki-view-tab-read]")
    check(wait_until(lambda: "Typed 1 < 2 中文" in s.script(
        "const e = document.querySelector('[data-testid=wiki-read-panel]'); return e ? e.innerText : '';"), 10),
          "the Read tab shows the new block")
    click(s, "[data-testid=wiki-view-tab-editor]")
    check(wait_until(lambda: "Typed" in editor_text(s), 10), "back in the editor")

    # Another writer changes the page; the next save asks.
    current = read_file(root, "pages/intro.md")
    ok_value(s.invoke("wiki_write", {"page": "pages/intro.md", "content": current + "\nexternal line\n"}))
    type_at_end(s, " more")
    click(s, "[data-testid=wiki-save-button]")
    check(wait_until(lambda: dialog_title(s) == "External wiki change detected", 10),
          "saving over another writer's change asks first")
    shot(s, "e2e-wiki-edit-2-external.png", settle=True)
    # The question holds the keyboard like every dialog: the focus on Cancel,
    # Tab kept inside without touching the agent's mode, Escape as Cancel.
    check(s.script("return document.activeElement === document.querySelector('[data-testid=wiki-dialog-cancel]');"),
          "the question opens with the focus on Cancel")
    mode = lambda: s.script("const e = document.querySelector('[data-testid=status-mode]'); return e && e.textContent;")
    before = mode()
    where = []
    for i in range(5):
        press(s, TAB, shift=(i == 4))
        where.append(s.script("const a = document.activeElement; return a.getAttribute('data-testid') || a.tagName;"))
    check(mode() == before and all(w.startswith("wiki-dialog-") for w in where),
          f"Tab stays in the question and leaves the mode alone: {before} -> {mode()}, focus {where}")
    press(s, ESCAPE)
    check(wait_until(lambda: dialog_title(s) is None, 5), "Escape answers the question as Cancel")
    time.sleep(0.5)
    check("external line" in (read_file(root, "pages/intro.md") or ""), "declining writes nothing")

    # Clicking the open page with unsaved changes asks before reloading.
    open_page(s, "pages/intro.md")
    check(wait_until(lambda: dialog_title(s) == "Unsaved wiki changes", 10), "reloading the open page asks first")
    shot(s, "e2e-wiki-edit-3-unsaved.png", settle=True)
    click(s, "[data-testid=wiki-dialog-confirm]")
    check(wait_until(lambda: "external line" in editor_text(s), 10), "confirming reloads the page from disk")

    # The code language control, the inline formula's box and the side menu.
    open_page(s, "pages/tools.md")
    check(wait_until(lambda: "x := 1" in editor_text(s), 10), "the tools page is open")
    s.script("""const code = document.querySelector('[data-id="b-tools002"] code');
                const r = document.createRange(); r.selectNodeContents(code); r.collapse(false);
                const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(r);
                code.closest('.bn-editor').focus();
                code.dispatchEvent(new MouseEvent('click', {bubbles: true}));
                return true;""")
    check(wait_until(lambda: s.script("return !!document.querySelector('[data-testid=wiki-code-language-select]');"), 10),
          "the language control shows for a code block")
    check(s.script("return document.querySelector('[data-testid=wiki-code-language-select]').value;") == "__custom__"
          and s.script("return document.querySelector('[data-testid=wiki-code-language-input]').value;") == "go",
          "a language outside the list shows Custom... and the text box")
    inp = find(s, "[data-testid=wiki-code-language-input]")
    s.cmd("POST", f"/element/{inp}/clear", {})
    s.cmd("POST", f"/element/{inp}/value", {"text": " kotlin "})
    check(wait_until(lambda: s.script("return document.querySelector('[data-testid=wiki-save-state]').textContent;")
                     == "Unsaved changes", 10), "typing a language changes the page")
    shot(s, "e2e-wiki-edit-6-code-language.png", settle=True)

    # Hovering a block shows the side menu inside the bridge, and it stays
    # while the pointer is on it.
    para = find(s, '[data-id="b-tools003"] .bn-inline-content')
    s.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                            "actions": [{"type": "pointerMove", "origin": {"element-6066-11e4-a52e-4f735466cecf": para},
                                                         "x": 0, "y": 0, "duration": 100}]}]})
    check(wait_until(lambda: s.script("return !!document.querySelector('.wiki-block-editor-side-menu-bridge .bn-side-menu');"), 10),
          "the side menu shows inside its bridge")
    bridge = find(s, ".wiki-block-editor-side-menu-bridge")
    s.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                            "actions": [{"type": "pointerMove", "origin": {"element-6066-11e4-a52e-4f735466cecf": bridge},
                                                         "x": 0, "y": 0, "duration": 100}]}]})
    time.sleep(0.5)
    check(s.script("return !!document.querySelector('.wiki-block-editor-side-menu-bridge .bn-side-menu');"),
          "the side menu stays while the pointer is on it")
    shot(s, "e2e-wiki-edit-7-side-menu.png", settle=True)

    click(s, "[data-testid=wiki-inline-math-editor]")
    check(wait_until(lambda: s.script("return document.activeElement && document.activeElement.dataset.testid === 'wiki-inline-math-input';"), 10),
          "a click on the formula opens its box, focused")
    # The box opens with the caret after its text, nothing selected (a
    # selection would take the X primary selection): the user selects it to
    # type over it. (Clearing it through the driver would leave the box,
    # which closes it.)
    inp = find(s, "[data-testid=wiki-inline-math-input]")
    keys = [{"type": "keyDown", "value": CTRL}, {"type": "keyDown", "value": "a"},
            {"type": "keyUp", "value": "a"}, {"type": "keyUp", "value": CTRL}]
    s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
    s.cmd("POST", f"/element/{inp}/value", {"text": "E = mc^2 < \\infty"})
    check(s.script("return document.querySelector('[data-testid=wiki-inline-math-input]').value;") == "E = mc^2 < \\infty",
          "typing goes into the formula's box, not the page")
    shot(s, "e2e-wiki-edit-8-formula.png", settle=True)
    s.cmd("POST", f"/element/{inp}/value", {"text": "\uE007"})
    check(wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=wiki-inline-math-input]');"), 10),
          "Enter closes the box")
    click(s, "[data-testid=wiki-save-button]")
    check(wait_until(lambda: "Mass $E = mc^2 < \\infty$ here. ^b-tools003" in (read_file(root, "pages/tools.md") or ""), 20),
          "the saved page holds the new formula")
    saved = read_file(root, "pages/tools.md") or ""
    check("```kotlin ^b-tools002\nx := 1\n```" in saved, "and the code block's new language")
    check(saved.startswith("# Tools ^b-tools001\n\n"), "the untouched heading stays as it was")

    # The slash menu's Wiki group puts a callout in place of the "/" line;
    # the toolbar's Table button adds a table after it.
    type_at_end(s, "\uE007/")
    check(wait_until(lambda: "Insert display math" in (s.script(
        "const m = document.querySelector('.bn-suggestion-menu'); return m ? m.innerText : '';") or ""), 10),
          "typing / opens the slash menu with the Wiki group")
    menu = s.script("return document.querySelector('.bn-suggestion-menu').innerText;")
    check(menu.strip().startswith("Wiki"), "the Wiki group comes first")
    type_keys(s, "callo")
    check(wait_until(lambda: first_suggestion_has(s, "callout"), 10), "the / menu follows the typed name")
    type_keys(s, "\uE007")
    check(wait_until(lambda: s.script("return !!document.querySelector('.wiki-callout-block');"), 10),
          "choosing Callout inserts a callout")
    check(s.script("""const c = document.querySelector('.wiki-callout-block').closest('.bn-block-outer');
                      const prev = c && c.previousElementSibling;
                      return !!prev && prev.innerText.includes('Mass') && c.innerText.includes('Important note');"""),
          "the callout took the place of the / line, with its default text")
    bright = s.script("""const k = document.querySelector('.bn-editor .wiki-inline-math .katex');
                         const m = /rgb\\((\\d+), (\\d+), (\\d+)/.exec(getComputedStyle(k).color);
                         return m ? Math.min(+m[1], +m[2], +m[3]) : 0;""")
    check(bright >= 230, f"the inline formula is drawn bright on the dark editor ({bright})")
    click(s, "[data-testid=wiki-toolbar-table]")
    check(wait_until(lambda: "| Column A | Column B |" in editor_text(s), 10), "the Table button adds a table")
    shot(s, "e2e-wiki-edit-9-slash-table.png", settle=True)
    click(s, "[data-testid=wiki-save-button]")
    check(wait_until(lambda: "> [!note] Important note" in (read_file(root, "pages/tools.md") or ""), 20),
          "the saved page holds the callout")
    saved = read_file(root, "pages/tools.md") or ""
    check("| Column A | Column B |\n| --- | --- |" in saved, "and the table after it")
    check(wait_until(lambda: s.script("return !!document.querySelector('.bn-editor table');"), 10),
          "read back, the table shows as a table")

    # Rename a page that has links and an attachments folder.
    open_page(s, "concepts/energy.md")
    check(wait_until(lambda: s.script("return (document.querySelector('.wiki-toolbar-page-id')||{}).textContent;")
                     == "concepts/energy.md", 10), "the energy page is open")
    click(s, "[data-testid=wiki-rename-page-button]")
    check(wait_until(lambda: s.script("return !!document.querySelector('[data-testid=wiki-dialog-input]');"), 10),
          "rename asks for the new path")
    s.script("""const i = document.querySelector('[data-testid=wiki-dialog-input]');
                const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
                set.call(i, 'concepts/power'); i.dispatchEvent(new Event('input', {bubbles: true})); return true;""")
    click(s, "[data-testid=wiki-dialog-confirm]")
    check(wait_until(lambda: os.path.exists(os.path.join(root, "concepts/power.md")), 15), "the page file moved")
    check(wait_until(lambda: os.path.exists(os.path.join(root, "concepts/power.assets/pic.png")), 10),
          "its attachments folder moved too")
    check(wait_until(lambda: "(power.assets/pic.png)" in (read_file(root, "concepts/power.md") or ""), 10),
          "its own image path follows")
    check(wait_until(lambda: "[[concepts/power]]" in (read_file(root, "pages/old.md") or ""), 10),
          "links from other pages follow")
    check(wait_until(lambda: "Renamed page and rewrote" in (s.script(
        "const e = document.querySelector('[data-testid=wiki-notice]'); return e ? e.textContent : '';") or ""), 10),
          "the notice tells how many links were rewritten")
    shot(s, "e2e-wiki-edit-4-renamed.png", settle=True)

    # Delete a page.
    open_page(s, "pages/old.md")
    check(wait_until(lambda: s.script("return (document.querySelector('.wiki-toolbar-page-id')||{}).textContent;")
                     == "pages/old.md", 10), "the old page is open")
    click(s, "[data-testid=wiki-delete-page-button]")
    check(wait_until(lambda: dialog_title(s) == "Delete wiki page", 10), "delete asks first")
    click(s, "[data-testid=wiki-dialog-confirm]")
    check(wait_until(lambda: not os.path.exists(os.path.join(root, "pages/old.md")), 10), "the page file is gone")
    check(wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=\"wiki-page-pages/old.md\"]');"), 10),
          "the page list no longer shows it")
    r = s.invoke("wiki_get_page", {"page": "pages/old.md"})
    check(not r.get("ok", False), "the index no longer holds it")
    shot(s, "e2e-wiki-edit-5-deleted.png", settle=True)
    check(s.script("return !document.querySelector('[data-testid=wiki-error]');"), "no error banner")
    s.quit_app()


def main():
    root = tempfile.mkdtemp(prefix="tarnel-e2e-wiki-edit-")
    harness.write_pages(root, PAGES)
    os.makedirs(os.path.join(root, "concepts/energy.assets"), exist_ok=True)
    with open(os.path.join(root, "concepts/energy.assets/pic.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
    os.environ["MAVO_WIKI_ROOT"] = root
    try:
        harness.main(lambda h: run_tests(h, root))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
