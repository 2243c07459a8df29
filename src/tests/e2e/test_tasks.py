#!/usr/bin/env python3
"""End-to-end tests of skills and scheduled tasks in the real window under Xvfb,
against the stand-in chat-completions server on 127.0.0.1: a user skill made in
the New Skill dialog (file on disk, open in the editor), listed in the Skills
panel and run with a request into the chat; a message task made in the task
dialog, stored with its next run, run with "Execute now" to its completion
notice; a task saved before start with a past next run, run by the page's
scheduler with its session file on disk; and a save that fails (a folder
where tasks.json goes) keeping the dialog open.
"""

import glob
import json
import os
import shutil
import time

from harness import check, ok_value, click, click_text, type_into, wait_until, load_json, shot, CODE_EDITOR
from chat_fixtures import text_answer, prepare_home, page_state, run_with_stand_in


def open_menu_entry(s, menu, entry):
    click(s, f"[data-testid=menu-{menu}]")
    return click_text(s, "[data-testid=menu-dropdown] button", entry)


def sessions_with(h, text):
    files = glob.glob(os.path.join(h.home, ".tarnel", "agent", "default", "sessions", "**", "*.jsonl"),
                      recursive=True)
    return [p for p in files if text in open(p, encoding="utf-8").read()]


def run_tests(h, stand_in):
    agent_dir = prepare_home(h, stand_in)
    tasks_file = os.path.join(agent_dir, "default", "tasks.json")
    os.makedirs(os.path.dirname(tasks_file), exist_ok=True)
    # Saved before start and due long ago: the scheduler runs it at its first
    # check. Yearly, so it does not run again while the test starts another
    # task by hand (a run then would refuse that one as a second run).
    with open(tasks_file, "w", encoding="utf-8") as f:
        json.dump([{
            "id": "sched-1", "name": "Scheduled 早报 <b>", "description": "", "cronExpression": "0 0 1 1 *",
            "enabled": True, "tools": ["read"], "actionType": "message", "skillName": None, "skillArgs": None,
            "message": "Scheduled prompt", "createdAt": "2024-01-01T00:00:00.000Z", "lastRunAt": None,
            "nextRunAt": "2024-01-01T00:00:00.000Z"}], f, indent=2)
    stand_in.scripts.put(text_answer(["Scheduled answer."]))
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)

    # --- a user skill from the New Skill dialog ---
    check(open_menu_entry(s, "skill", "New Skill"), "the Skill menu opens the New Skill dialog")
    s.wait_for("return !!document.querySelector('[data-testid=new-skill-dialog]');", 10)
    type_into(s, "[data-testid=new-skill-name]", "Code Review")
    s.script("""
        const sel = document.querySelector('[data-testid=new-skill-location]');
        const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
        set.call(sel, 'user'); sel.dispatchEvent(new Event('change', {bubbles: true})); return true;""")
    click(s, "[data-testid=new-skill-create]")
    skill_file = os.path.join(agent_dir, "skills", "code-review", "SKILL.md")
    check(wait_until(lambda: os.path.exists(skill_file), 10), "the skill file is written in the user skills folder")
    text = open(skill_file, encoding="utf-8").read() if os.path.exists(skill_file) else ""
    check(text.startswith("---\nname: Code Review\n") and "# Code Review" in text, "the file holds the template")
    check(wait_until(lambda: s.script(
        "return document.querySelector('[data-testid=workspace-tab-editor]').getAttribute('aria-selected') === 'true'"
        " && document.body.innerText.includes('SKILL.md');"), 15), "the new skill is open in the editor")
    wait_until(lambda: s.script(f"return ({CODE_EDITOR}.querySelector('.monaco-editor') || {{}}).innerText || '';")
               .find("Code Review") >= 0, 20)
    shot(s, "e2e-tasks-1-new-skill-editor.png")

    # --- the Skills panel lists it; run it with a request ---
    click(s, "[data-testid=workspace-tab-skills]")
    check(wait_until(lambda: s.script(
        "return [...document.querySelectorAll('[data-testid=skill-row]')].some(e => e.innerText.includes('Code Review'));"),
        10), "the Skills panel lists the new skill")

    # The scheduler's first check comes some seconds after start: let the
    # scheduled run take its scripted answer before the skill asks for one.
    # The bound only catches a scheduler that never runs it: a loaded machine
    # may take long to start the window and the run.
    scheduled = wait_until(lambda: sessions_with(h, "Scheduled answer."), 180)
    check(bool(scheduled), "the scheduler ran the task saved with a past next run; its session file exists")

    def moved_on():
        stored = load_json(tasks_file) or [{}]
        return stored[0].get("lastRunAt") is not None and stored[0].get("nextRunAt", "") > "2025"
    check(wait_until(moved_on, 30), "the scheduled run moved lastRunAt and nextRunAt on")

    click_text(s, "[data-testid=skill-row]", "Code Review")
    click(s, "[data-testid=execute-skill]")
    stand_in.scripts.put(text_answer(["Skill answer: ", "looks fine."]))
    type_into(s, "[data-testid=skill-request]", "check main.cpp")
    click(s, "[data-testid=skill-execute-confirm]")
    check(wait_until(lambda: any("looks fine." in a for a in page_state(s)["assistants"]), 20),
          "the skill's answer reaches the chat")
    st = page_state(s)
    check(any("Skill: Code Review" in u and "check main.cpp" in u for u in st["users"]), "the skill line is in the chat")
    check(any("Skill: Code Review" in a for a in st["assistants"]), "the answer starts with the skill's name")
    req = json.loads(stand_in.requests[-1][2])
    last_user = [m for m in req["messages"] if m["role"] == "user"][-1]
    content = last_user["content"] if isinstance(last_user["content"], str) else json.dumps(last_user["content"])
    check("Write your skill instructions here." in content and "User request: check main.cpp" in content,
          "the model got the skill's content and the request")
    shot(s, "e2e-tasks-2-skill-run.png")

    # --- a message task from the task dialog, run now ---
    click(s, "[data-testid=workspace-tab-tasks]")
    s.wait_for("return !!document.querySelector('[data-testid=new-task]');", 10)
    click(s, "[data-testid=new-task]")
    s.wait_for("return !!document.querySelector('[data-testid=task-dialog]');", 10)
    type_into(s, "[data-testid=task-name]", "Every minute note")
    click_text(s, "[data-testid=task-dialog] button", "Every minute")
    click(s, "[data-testid=task-action-message]")
    type_into(s, "[data-testid=task-message]", "Write a short note")
    click(s, "[data-testid=task-save]")
    check(wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=task-dialog]');"), 10),
          "the dialog closes after saving")
    saved = wait_until(lambda: [t for t in (load_json(tasks_file) or []) if t.get("name") == "Every minute note"], 10)
    check(bool(saved) and saved[0].get("cronExpression") == "* * * * *" and saved[0].get("nextRunAt"),
          "tasks.json holds the new task with its next run")
    shot(s, "e2e-tasks-3-tasks-panel.png")

    # A minute may turn between the save and the click: the scheduler then
    # runs the task too, and each run gets its answer.
    stand_in.scripts.put(text_answer(["Note written."]))
    stand_in.scripts.put(text_answer(["Note written."]))
    ran = s.script("""
        const row = [...document.querySelectorAll('[data-testid=task-row]')]
          .find(r => r.dataset.taskName === 'Every minute note');
        const b = row && row.querySelector('[data-testid=task-run]');
        if (!b) return false; b.click(); return true;""")
    check(ran, "the run button is there for the enabled task")
    notice = wait_until(lambda: s.script(
        "const e = document.querySelector('[data-testid=status-task]');"
        " return e && e.innerText.includes('Every minute note') ? e.innerText : null;"), 60)
    check(notice is not None and 'Task "Every minute note" completed' in notice, f"the completion notice shows ({notice!r})")
    check("Write a short note" in json.dumps([m for m in json.loads(stand_in.requests[-1][2])["messages"]
                                              if m["role"] == "user"][-1]),
          "the task's message went to the model")
    shot(s, "e2e-tasks-4-completed-notice.png")

    # --- a folder where tasks.json goes: a save keeps the dialog open ---
    os.remove(tasks_file)
    os.makedirs(tasks_file)
    click(s, "[data-testid=new-task]")
    s.wait_for("return !!document.querySelector('[data-testid=task-dialog]');", 10)
    type_into(s, "[data-testid=task-name]", "Cannot be saved")
    type_into(s, "[data-testid=task-cron]", "0 9 * * 1")
    click(s, "[data-testid=task-save]")
    # The button is disabled while the save runs (from the click on): wait
    # for the save to end, then look.
    check(wait_until(lambda: s.script("const b = document.querySelector('[data-testid=task-save]');"
                                      "return !b || !b.disabled;"), 30), "the failing save ends")
    check(s.script("return !!document.querySelector('[data-testid=task-dialog]');"), "a failed save keeps the dialog open")
    check(not s.script(
        "return [...document.querySelectorAll('[data-testid=task-row]')].some(r => r.dataset.taskName === 'Cannot be saved');"),
        "the list does not show the task the file lacks")
    shot(s, "e2e-tasks-5-save-failed.png")
    shutil.rmtree(tasks_file, ignore_errors=True)
    s.quit_app()


def main():
    run_with_stand_in(run_tests)


if __name__ == "__main__":
    main()
