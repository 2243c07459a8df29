#!/usr/bin/env python3
"""End-to-end test of the session dialogs in the real window under Xvfb,
against the stand-in model server of chat_fixtures.py: chat two turns, print an
answer through its separate print window (printed to a PDF file by the
scripted print answer), open the help and licences dialogs, start a new
session, pick the first session in the selector and see its messages,
fork at the first answer and continue on the fork, navigate back in the tree,
export and find the page in the identity's export folder."""

import glob
import json
import os
import harness
import time

from harness import check, ok_value, click, wait_until, shot
from chat_fixtures import text_answer, prepare_home, page_state, send_text, run_with_stand_in, wait_idle


def menu(s, label):
    click(s, "[data-testid=menu-session]")
    return s.script(f"""
        const b = [...document.querySelectorAll('[data-testid=menu-dropdown] button')]
          .find(e => e.textContent.trim() === {label!r});
        if (!b) return false; b.click(); return true;""")


def chat(s, stand_in, question, answer):
    stand_in.scripts.put(text_answer([answer]))
    send_text(s, question)
    wait_until(lambda: answer in " ".join(page_state(s)["assistants"]), 20)
    wait_idle(s)


ANSWERS = os.path.join(harness.scratch_dir("tarnel-e2e-dialogs-"), "answers.json")


def handles(s):
    return s.cmd("GET", "/window/handles")


def print_answer(s):
    """Save as PDF/HTML: a second window shows the answer as a document and
    asks to print it; the scripted answer prints it to a PDF file."""
    pdf = os.path.join(os.path.dirname(ANSWERS), "message.pdf")
    with open(ANSWERS, "w") as f:
        json.dump({"print": pdf}, f)
    main = s.cmd("GET", "/window")
    check(len(handles(s)) == 1, "one window before printing")
    s.script("document.querySelector('[data-testid=message-assistant] [data-testid=message-print]').click(); return 1;")
    both = wait_until(lambda: (lambda h: h if len(h) == 2 else None)(handles(s)), 15)
    check(both, f"the print window opened: {both}")
    requests = wait_until(lambda: [json.loads(x) for x in open(ANSWERS + ".requests")]
                          if os.path.exists(ANSWERS + ".requests") else None, 10) or []
    check(any(r.get("dialog") == "print" and r.get("label", "").startswith("print-") for r in requests),
          f"the print window asked to print: {requests}")
    check(wait_until(lambda: os.path.exists(pdf) and os.path.getsize(pdf) > 1000, 20),
          "the answer was printed to a PDF file")
    if os.path.exists(pdf):
        check(open(pdf, "rb").read(5) == b"%PDF-", "the printed file is a PDF")
    if both:
        other = next(x for x in both if x != main)
        s.cmd("POST", "/window", {"handle": other})
        doc = s.script("return {title: document.title, text: document.body.innerText,"
                       " w: window.innerWidth, h: window.innerHeight, ipc: !!(window.webkit && window.webkit.messageHandlers"
                       " && window.webkit.messageHandlers.ipc)};")
        check(doc["title"] == "Message" and "First answer 🦆" in doc["text"],
              f"the print window shows the answer: {doc}")
        check((doc["w"], doc["h"]) == (800, 600), f"the print window is 800 x 600: {doc}")
        check(not doc["ipc"], "the print window has no channel to the program")
        shot(s, "e2e-sessions-print-window.png")
        s.cmd("POST", "/window", {"handle": main})
    # A second click replaces the window; leaving the list (the new session below) closes it.
    s.script("document.querySelector('[data-testid=message-assistant] [data-testid=message-print]').click(); return 1;")
    time.sleep(1)
    check(len(handles(s)) == 2, f"a second click leaves one print window: {handles(s)}")
    with open(ANSWERS, "w") as f:
        json.dump({}, f)


def help_dialogs(s):
    click(s, "[data-testid=menu-help]")
    s.script("""[...document.querySelectorAll('[data-testid=menu-dropdown] button')]
        .find(e => e.textContent.trim() === 'Open Source Licenses').click(); return 1;""")
    rows = wait_until(lambda: s.script(
        "return [...document.querySelectorAll('[data-testid=credits-row]')].map(e => e.innerText);"), 5) or []
    check(any(r.startswith("libwebkit2gtk-4.1-0") for r in rows) and any(r.startswith("react") for r in rows),
          f"the licences dialog lists the build's packages ({len(rows)} rows)")
    check(not [r for r in rows if r.split()[0].endswith("-dev")],
          "the licences dialog names the libraries the program carries, no development package")
    shot(s, "e2e-sessions-licences.png")
    s.script("document.querySelector('[data-testid=credits-dialog] .dialog-footer button').click(); return 1;")
    s.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'F1', bubbles: true})); return 1;")
    text = wait_until(lambda: s.script(
        "const d = document.querySelector('[data-testid=help-dialog]'); return d ? d.innerText : null;"), 5)
    check(text and "Shift + Enter" in text and "1.0.2" in text, f"F1 opens the help dialog: {text!r}")
    shot(s, "e2e-sessions-help.png")
    s.script("document.querySelector('[data-testid=help-dialog] .dialog-footer button').click(); return 1;")


def run_tests(h, stand_in):
    prepare_home(h, stand_in)
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)

    chat(s, stand_in, "First <question> 鸭", "First answer 🦆")
    chat(s, stand_in, "Second question", "Second answer")
    first_id = (ok_value(s.invoke("get_current_session_info")) or {}).get("id")

    print_answer(s)
    help_dialogs(s)

    # New session from the menu's dialog.
    check(menu(s, "New"), "the Session menu has New")
    check(wait_until(lambda: s.script("return !!document.querySelector('[data-testid=new-session-dialog]');"), 5),
          "the new-session dialog opened")
    shot(s, "e2e-sessions-new-dialog.png")
    click(s, "[data-testid=new-session-create]")
    check(wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=new-session-dialog]');"), 10),
          "the new session was created")
    check(page_state(s)["users"] == [], "the chat view is empty in the new session")
    check((ok_value(s.invoke("get_current_session_info")) or {}).get("id") != first_id, "a new session id")
    check(wait_until(lambda: len(handles(s)) == 1, 10), "the print window closed with its answer's item")

    # The selector lists the first session; picking it redraws its messages.
    check(menu(s, "Load..."), "the Session menu has Load...")
    row = wait_until(lambda: s.script(f"""
        const r = [...document.querySelectorAll('[data-testid=session-row]')]
          .find(e => e.innerText.includes({first_id[:8]!r}));
        return r ? r.innerText : null;"""), 10)
    check(row and "First <question>" in row, f"the selector lists the first session: {row!r}")
    shot(s, "e2e-sessions-selector.png")
    s.script(f"""[...document.querySelectorAll('[data-testid=session-row]')]
          .find(e => e.innerText.includes({first_id[:8]!r})).click(); return true;""")
    users = wait_until(lambda: (lambda u: u if len(u) == 2 else None)(page_state(s)["users"]), 10)
    check(users and "First <question> 鸭" in users[0], f"the first session's messages are shown: {users}")

    # Fork at the first answer and continue on the fork.
    check(menu(s, "Tree"), "the Session menu has Tree")
    wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=tree-node]').length > 2;"), 10)
    nodes = s.script("""return [...document.querySelectorAll('[data-testid=tree-node]')]
        .map(e => [e.dataset.id, e.dataset.type, e.innerText]);""")
    # A conversation without branches is drawn as one column, not a staircase.
    columns = s.script("""return [...new Set([...document.querySelectorAll('[data-testid=tree-node]')]
        .map(e => e.style.paddingLeft))];""")
    check(columns == ["8px"], f"the linear conversation is one column in the tree view: {columns}")
    first_answer = next((n[0] for n in nodes if n[1] == "assistant" and "First answer" in n[2]), None)
    check(first_answer, f"the tree shows the first answer: {nodes}")
    shot(s, "e2e-sessions-tree.png")
    s.script(f"document.querySelector('[data-testid=tree-node][data-id=\"{first_answer}\"]').click(); return true;")
    click(s, "[data-testid=tree-fork]")
    users = wait_until(lambda: (lambda u: u if len(u) == 1 else None)(page_state(s)["users"]), 10)
    check(users is not None, f"the fork shows the path to the first answer: {page_state(s)['users']}")
    info = ok_value(s.invoke("get_current_session_info")) or {}
    check(info.get("id") != first_id, "the fork is a session of its own")
    chat(s, stand_in, "Fork question", "Fork answer")
    last = page_state(s)
    check("Fork question" in last["users"][-1] and "Fork answer" in last["assistants"][-1],
          f"the conversation continues on the fork: {last['users']}")

    # Navigate back to the first answer: the fork's turn is dropped.
    check(menu(s, "Tree"), "the tree opens again")
    wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=tree-node]').length > 2;"), 10)
    s.script(f"document.querySelector('[data-testid=tree-node][data-id=\"{first_answer}\"]').click(); return true;")
    click(s, "[data-testid=tree-navigate]")
    wait_until(lambda: s.script("return !!document.querySelector('[data-testid=nav-without-summary]');"), 5)
    shot(s, "e2e-sessions-navigate-prompt.png")
    click(s, "[data-testid=nav-without-summary]")
    users = wait_until(lambda: (lambda u: u if len(u) == 1 else None)(page_state(s)["users"]), 10)
    check(users is not None and "Fork question" not in " ".join(page_state(s)["users"]),
          f"navigating back shows the path to the first answer: {page_state(s)['users']}")

    # Export: the page lands in the identity's export folder.
    s.script("window.__dialogs = 0; return true;")
    menu(s, "Export HTML")
    export_dir = os.path.join(h.home, ".tarnel", "agent", "default", "export")
    pages = wait_until(lambda: glob.glob(os.path.join(export_dir, "session_*.html")) or None, 10)
    check(pages, "the export wrote a page")
    if pages:
        text = open(pages[0], encoding="utf-8").read()
        check("First \\u003cquestion> 鸭" in text and "First answer 🦆" in text, "the page holds the conversation")
    time.sleep(0.5)
    shot(s, "e2e-sessions-export.png")
    s.quit_app()


def main():
    os.environ["TARNEL_DIALOG_ANSWERS"] = ANSWERS
    run_with_stand_in(run_tests, "sessions end to end: all checks passed")


if __name__ == "__main__":
    main()
