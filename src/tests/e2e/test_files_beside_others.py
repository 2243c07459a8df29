#!/usr/bin/env python3
"""End-to-end test of files other writers touch, in the real window under
Xvfb, against the stand-in model server on 127.0.0.1:

- a session of three exchanges, damaged from outside (a NUL byte inside the
  second question's line, a byte-order mark before the header), is still
  listed and loads with every readable message: only the damaged one is gone;
- what the program could not read (a session file without a header, a link
  to a missing session file, a skill file too large to load, the damaged
  line) is told in the Debug Logs panel and the log file, once each, however
  often the list is opened;
- two windows on one home: a task added in the first is kept when the
  second, started before it, adds another.
"""

import os

import harness
from harness import check, ok_value, click, type_into, wait_until, load_json, shot
from chat_fixtures import text_answer, prepare_home, page_state, send_text, run_with_stand_in, wait_idle


def menu(s, name, entry):
    click(s, f"[data-testid=menu-{name}]")
    return s.script("""
        const b = [...document.querySelectorAll('[data-testid=menu-dropdown] button')]
          .find(e => e.textContent.trim() === arguments[0]);
        if (!b) return false; b.click(); return true;""", entry)


def chat(s, stand_in, question, answer):
    stand_in.scripts.put(text_answer([answer]))
    send_text(s, question)
    check(wait_until(lambda: answer in " ".join(page_state(s)["assistants"]), 30), f"the answer {answer!r} shows")
    wait_idle(s)


def log_panel_lines(s):
    return s.script("return [...document.querySelectorAll('[data-testid=log-item]')].map(e => e.innerText);") or []


def open_log_panel(s):
    if not s.script("return !!document.querySelector('[data-testid=log-panel]');"):
        menu(s, "help", "Debug Logs")
    return wait_until(lambda: s.script("return !!document.querySelector('[data-testid=log-panel]');"), 10)


def open_session_list(s):
    check(menu(s, "session", "Load..."), "the Session menu has Load...")
    return wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=session-row]').length;"), 15)


def close_dialogs(s):
    harness.press(s, harness.ESCAPE)
    wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=session-row]');"), 5)


def add_task(s, name):
    click(s, "[data-testid=workspace-tab-tasks]")
    s.wait_for("return !!document.querySelector('[data-testid=new-task]');", 15)
    click(s, "[data-testid=new-task]")
    s.wait_for("return !!document.querySelector('[data-testid=task-dialog]');", 10)
    type_into(s, "[data-testid=task-name]", name)
    type_into(s, "[data-testid=task-cron]", "0 9 1 1 *")
    click(s, "[data-testid=task-action-message]")
    type_into(s, "[data-testid=task-message]", f"note from {name}")
    click(s, "[data-testid=task-save]")
    return wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=task-dialog]');"), 15)


def task_rows(s):
    return s.script("return [...document.querySelectorAll('[data-testid=task-row]')].map(r => r.dataset.taskName);")


def run_tests(h, stand_in):
    agent_dir = prepare_home(h, stand_in)
    sessions_dir = os.path.join(agent_dir, "default", "sessions", "--outside--")
    os.makedirs(sessions_dir)
    headless = os.path.join(sessions_dir, "headless.jsonl")
    with open(headless, "w") as f:
        f.write("these are notes, not a session\n")
    dangling = os.path.join(sessions_dir, "gone.jsonl")
    os.symlink(os.path.join(sessions_dir, "moved-away.jsonl"), dangling)
    huge_skill = os.path.join(agent_dir, "skills", "huge", "SKILL.md")
    os.makedirs(os.path.dirname(huge_skill))
    with open(huge_skill, "w") as f:
        f.write("---\nname: huge\ndescription: cloned with a project\n---\n" + "x" * (2 << 20))

    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 30)

    # --- a session of three exchanges, damaged from outside ---
    chat(s, stand_in, "Question one", "Answer one")
    chat(s, stand_in, "Question two", "Answer two")
    chat(s, stand_in, "Question three", "Answer three")
    info = ok_value(s.invoke("get_current_session_info")) or {}
    path, session_id = info.get("path"), info.get("id")
    check(bool(path) and os.path.exists(path), f"the session has its file: {info}")
    check(menu(s, "session", "New"), "the Session menu has New")
    s.wait_for("return !!document.querySelector('[data-testid=new-session-dialog]');", 10)
    click(s, "[data-testid=new-session-create]")
    check(wait_until(lambda: page_state(s)["users"] == [], 15), "a new session is shown")

    data = open(path, "rb").read()
    lines = data.split(b"\n")
    second = next(i for i, line in enumerate(lines) if b"Question two" in line)
    lines[second] = lines[second].replace(b"Question two", b"Ques\0tion two")
    damaged_line_no = second + 1
    with open(path, "wb") as f:
        f.write(b"\xef\xbb\xbf" + b"\n".join(lines))

    # Listed (the mark before the header is skipped) and loaded: every
    # readable message shows, only the damaged question is gone.
    open_session_list(s)
    check(s.script("return [...document.querySelectorAll('[data-testid=session-row]')]"
                   ".some(e => e.innerText.includes(arguments[0]));", session_id[:8]),
          "the session with a byte-order mark is listed")
    s.script("""[...document.querySelectorAll('[data-testid=session-row]')]
        .find(e => e.innerText.includes(arguments[0])).click(); return true;""", session_id[:8])
    shown = wait_until(lambda: (lambda st: st if len(st["assistants"]) == 3 else None)(page_state(s)), 15)
    shown = shown or page_state(s)
    questions = [u.strip().split("\n")[-1] for u in shown["users"]]
    check(questions == ["Question one", "Question three"], f"the questions around the damaged one show: {questions}")
    check(all(any(a in x for x in shown["assistants"]) for a in ("Answer one", "Answer two", "Answer three")),
          f"every answer shows: {shown['assistants']}")
    shot(s, "e2e-files-beside-others-damaged-session.png")

    # Opened again: nothing new is told.
    open_session_list(s)
    close_dialogs(s)

    # --- the Debug Logs panel tells each notice once ---
    expected = [
        f"Skill file {huge_skill}: Skill not loaded: File too large",
        f"Session file left out of the list: {headless}: its first line is no session header",
        f"Session file left out of the list: {dangling}: it is a link to a file that does not exist",
        f"Line {damaged_line_no} of {path} reads as no entry: kept as it is",
    ]
    check(open_log_panel(s), "the Debug Logs panel opens")
    wait_until(lambda: all(any(e in line for line in log_panel_lines(s)) for e in expected), 15)
    panel = log_panel_lines(s)
    for e in expected:
        n = sum(e in line for line in panel)
        check(n == 1, f"the Debug Logs tell once ({n}): {e}")
    shot(s, "e2e-files-beside-others-debug-logs.png")

    log_file = os.path.join(agent_dir, "default", "logs", "mavo-agent.log")
    written = wait_until(lambda: (lambda t: t if all(e in t for e in expected) else None)(
        open(log_file, encoding="utf-8", errors="replace").read() if os.path.exists(log_file) else ""), 15) or ""
    for e in expected:
        check(written.count(e) == 1, f"the log file tells once ({written.count(e)}): {e}")

    # --- two windows on one home ---
    second_driver = harness.Driver(h.env)
    try:
        s2 = harness.Session(second_driver, h.wrapper)
        s2.wait_for("const r = document.getElementById('root'); return !!(r && r.childNodes.length);", 60)
        s2.wait_for("return !!document.getElementById('message-input');", 60)
        wait_until(lambda: (ok_value(s2.invoke("get_status")) or {}).get("model") == "stand-in-a", 30)
        click(s2, "[data-testid=workspace-tab-tasks]")
        s2.wait_for("return !!document.querySelector('[data-testid=new-task]');", 15)

        tasks_file = os.path.join(agent_dir, "default", "tasks.json")
        check(add_task(s, "Window one task"), "window one saved its task")
        check(wait_until(lambda: any(t.get("name") == "Window one task" for t in (load_json(tasks_file) or [])), 10),
              "tasks.json holds window one's task")
        check(add_task(s2, "Window two task"), "window two saved its task")
        stored = wait_until(lambda: (lambda l: l if any(t.get("name") == "Window two task" for t in l) else None)(
            load_json(tasks_file) or []), 10) or load_json(tasks_file) or []
        names = sorted(t.get("name") for t in stored)
        check(names == ["Window one task", "Window two task"], f"both windows' tasks are kept: {names}")
        rows = wait_until(lambda: (lambda r: r if len(r or []) == 2 else None)(task_rows(s2)), 10) or task_rows(s2)
        check(sorted(rows or []) == ["Window one task", "Window two task"],
              f"window two's list shows the task window one added: {rows}")
        shot(s2, "e2e-files-beside-others-second-window.png")
        s2.quit_app()
        s2.delete()
    finally:
        second_driver.stop()
    s.quit_app()


def main():
    run_with_stand_in(run_tests, "files beside others end to end: all checks passed")


if __name__ == "__main__":
    main()
