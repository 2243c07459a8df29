"""What the wiki's window tests share: reading the wiki's files and what the
Read tab and the block editor show, and typing into the editor."""

import os

from harness import find, wait_until


def read_file(root, rel):
    try:
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def read_text(s):
    return s.script("const e = document.querySelector('[data-testid=wiki-read-panel]'); return e ? e.innerText : '';")


def dialog_title(s):
    return s.script("const e = document.querySelector('[data-testid=wiki-dialog-title]'); return e ? e.textContent : null;")


def editor_text(s):
    return s.script("const e = document.querySelector('.bn-editor'); return e ? e.innerText : '';")


def caret_to_end(s):
    # After a save the editor is drawn again; wait for its blocks.
    wait_until(lambda: s.script("return document.querySelectorAll('.bn-editor .bn-inline-content').length > 0;"), 20)
    s.script("""const ed = document.querySelector('.bn-editor');
                ed.focus();
                const blocks = ed.querySelectorAll('.bn-inline-content');
                const last = blocks[blocks.length - 1];
                const r = document.createRange();
                r.selectNodeContents(last);
                r.collapse(false);
                const sel = window.getSelection();
                sel.removeAllRanges();
                sel.addRange(r);
                return true;""")


def type_keys(s, text):
    el = find(s, ".bn-editor")
    s.cmd("POST", f"/element/{el}/value", {"text": text})
