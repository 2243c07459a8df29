#!/usr/bin/env python3
"""End-to-end test in the real window under Xvfb: an answer streaming in one
session stays there when the user tries to load another session meanwhile.
Session B gets a turn; a new session A asks a question whose answer comes
slowly; while it streams, Session > Load... and a click on B: the selector
says why it cannot load now and stays open, the answer goes on in the chat,
A's file holds it whole and B's file is as it was."""

import os

from harness import check, ok_value, click, wait_until, shot
from chat_fixtures import text_answer, prepare_home, page_state, send_text, run_with_stand_in, wait_idle

BUSY = ("An answer is still being written in this session: stop it, or wait until it has ended, "
        "before loading another session.")


def menu(s, label):
    click(s, "[data-testid=menu-session]")
    return s.script(f"""
        const b = [...document.querySelectorAll('[data-testid=menu-dropdown] button')]
          .find(e => e.textContent.trim() === {label!r});
        if (!b) return false; b.click(); return true;""")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def run_tests(h, stand_in):
    prepare_home(h, stand_in)
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)

    # Session B: one turn.
    stand_in.scripts.put(text_answer(["Answer of B"]))
    send_text(s, "Question of B")
    wait_until(lambda: "Answer of B" in " ".join(page_state(s)["assistants"]), 20)
    wait_idle(s)
    b = ok_value(s.invoke("get_current_session_info")) or {}
    check(b.get("path"), f"session B has a file: {b}")
    b_before = read(b["path"])

    # Session A: new, and a question whose answer streams for some seconds.
    check(menu(s, "New"), "the Session menu has New")
    click(s, "[data-testid=new-session-create]")
    check(wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=new-session-dialog]');"), 10),
          "the new session was created")
    a_id = (ok_value(s.invoke("get_current_session_info")) or {}).get("id")
    check(a_id and a_id != b.get("id"), "a new session")
    pieces = [f"piece{i} " for i in range(40)]
    stand_in.scripts.put(text_answer(pieces, delay=0.25))
    send_text(s, "Slow question")
    check(wait_until(lambda: "piece2" in " ".join(page_state(s)["assistants"]), 20), "the answer streams")

    # Load B while it streams: refused, said in the selector, which stays open.
    check(menu(s, "Load..."), "the Session menu has Load...")
    clicked = wait_until(lambda: s.script(f"""
        const r = [...document.querySelectorAll('[data-testid=session-row]')]
          .find(e => e.dataset.path === {b['path']!r});
        if (!r) return false; r.click(); return true;"""), 10)
    check(clicked, "the selector lists session B")
    said = wait_until(lambda: s.script(
        "const e = document.querySelector('[data-testid=session-selector-error]'); return e ? e.innerText : null;"), 10)
    check(said == f"Failed to load session: {BUSY}", f"the selector says why it does not load: {said!r}")
    check(s.script("return !!document.querySelector('[data-testid=session-selector]');"), "the selector stays open")
    check(page_state(s)["streaming"], "the answer is still streaming")
    shot(s, "e2e-session-during-answer-refused.png")
    s.script("document.querySelector('[data-testid=session-selector] .dialog-header button').click(); return 1;")

    # The answer ends in A: in the window, in A's file; B is untouched.
    whole = "".join(pieces).strip()
    check(wait_until(lambda: whole in " ".join(page_state(s)["assistants"]), 60), "the whole answer is shown")
    check(wait_idle(s, 60), "the run ended")
    a = ok_value(s.invoke("get_current_session_info")) or {}
    check(a.get("id") == a_id, f"the session is still A: {a.get('id')} / {a_id}")
    a_text = read(a["path"]) if a.get("path") else ""
    check("Slow question" in a_text and whole in a_text, "A's file holds the question and the whole answer")
    check(read(b["path"]) == b_before, "B's file is as it was")
    state = page_state(s)
    check(state["users"] and "Slow question" in state["users"][-1], f"the window shows A: {state['users']}")

    # Once the answer has ended, B loads.
    check(menu(s, "Load..."), "the selector opens again")
    wait_until(lambda: s.script(f"""
        const r = [...document.querySelectorAll('[data-testid=session-row]')]
          .find(e => e.dataset.path === {b['path']!r});
        if (!r) return false; r.click(); return true;"""), 10)
    users = wait_until(lambda: (lambda u: u if len(u) == 1 and "Question of B" in u[0] else None)(page_state(s)["users"]), 10)
    check(users, f"B loads once the answer has ended: {page_state(s)['users']}")
    s.quit_app()


def main():
    run_with_stand_in(run_tests, "session during an answer end to end: all checks passed")


if __name__ == "__main__":
    main()
