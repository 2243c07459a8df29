#!/usr/bin/env python3
"""End-to-end test of the model-made wiki plans in the real window under Xvfb,
against the stand-in chat-completions server on 127.0.0.1: an ingest started
from the Wiki tab's "AI Organize" box shows its generating state while a slow
model answers (a chat message sent meanwhile is answered), then the model's
steps and "LLM ingest plan ready"; applying it writes the pages under
sources/ and concepts/, which the page list then shows; a maintenance run
whose answer is not JSON keeps its deterministic plan and shows the failure
event.
"""

import json
import os
import shutil
import tempfile

from harness import check, ok_value, click, wait_until, shot
from chat_fixtures import text_answer, prepare_home, page_state, send_text, run_with_stand_in

PLAN = {
    "source_title": "Lake walk <notes>",
    "source_summary": "A walk to the lake with a heron sighting.",
    "tags": ["walks"],
    "concepts": [{"title": "Grey heron", "summary": "A wading bird seen at the lake.",
                  "claims": [{"text": "A heron stood in the reeds", "source_locator": "line 3", "confidence": 0.9}],
                  "tags": ["birds"], "confidence": 0.8, "action": "create"}],
}


def panel_text(s):
    return s.script("const e = document.querySelector('[data-testid=wiki-workflows-panel]');"
                    "return e ? e.innerText : '';")


def busy(s):
    return s.script("return !!document.querySelector('[data-testid=wiki-workflow-busy-message]');")


def confirm_dialog(s):
    check(wait_until(lambda: s.script("return !!document.querySelector('[data-testid=wiki-dialog-input]');"), 20),
          "the instructions dialog opens")
    click(s, "[data-testid=wiki-dialog-confirm]")


def run_tests(h, stand_in, root, answers, source):
    prepare_home(h, stand_in)
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)
    click(s, "[data-testid=workspace-tab-wiki]")
    s.wait_for("return !!document.querySelector('[data-testid=wiki-workflow-ingest-button]');", 30)

    # --- ingest: a slow model answer, the chat answered meanwhile ---
    with open(answers, "w") as f:
        json.dump({"open": source}, f)
    text = json.dumps(PLAN)
    pieces = [text[i:i + 40] for i in range(0, len(text), 40)]
    stand_in.scripts.put(text_answer(pieces, delay=0.5))
    stand_in.scripts.put(text_answer(["The chat is still here."]))
    click(s, "[data-testid=wiki-workflow-ingest-button]")
    confirm_dialog(s)
    check(wait_until(lambda: busy(s), 20), "the generating state shows")
    check("Generating ingest plan..." in panel_text(s), f"the busy message: {panel_text(s)!r}")
    shot(s, "e2e-wiki-planner-1-generating.png", settle=True)
    check(wait_until(lambda: len(stand_in.requests) >= 1, 20), "the planner asked the model")
    send_text(s, "Are you still answering?")
    st = wait_until(lambda: (lambda p: p if any("The chat is still here." in a for a in p["assistants"])
                             else None)(page_state(s)), 30)
    check(st is not None, "the chat answers while the planner waits")
    check(busy(s), "the planner was still waiting when the chat answered")
    check(wait_until(lambda: not busy(s), 60), "the ingest plan arrives")
    panel = panel_text(s)
    check("LLM ingest plan ready." in panel, f"the event shows: {panel!r}")
    check("sources/lake-walk-notes.md" in panel and "concepts/grey-heron.md" in panel,
          f"the model's steps show: {panel!r}")
    shot(s, "e2e-wiki-planner-2-plan-ready.png", settle=True)
    planner_request = json.loads(stand_in.requests[0][2])
    check(not planner_request.get("tools"), "the planner offered the model no tools")
    check(planner_request["messages"][0]["content"].startswith("You are a Wiki ingest planner."),
          "the planner's system prompt")

    # --- apply: the pages are written and listed ---
    click(s, "[data-testid=wiki-workflow-apply-button]")
    # The event box lists the first four events; the status shows the end.
    check(wait_until(lambda: "completed\n2/2" in panel_text(s), 60), f"the plan applies: {panel_text(s)!r}")
    src = os.path.join(root, "sources", "lake-walk-notes.md")
    con = os.path.join(root, "concepts", "grey-heron.md")
    check(os.path.exists(src) and os.path.exists(con), "the source and concept pages exist")
    if os.path.exists(con):
        body = open(con, encoding="utf-8").read()
        check("- A heron stood in the reeds (line 3, confidence 0.90)" in body, f"the concept page: {body!r}")
    check(wait_until(lambda: s.script(
        "return !!document.querySelector(\"[data-testid='wiki-page-concepts/grey-heron.md']\");"), 30),
        "the page list shows the concept page")
    click(s, "[data-testid='wiki-page-concepts/grey-heron.md']")
    shot(s, "e2e-wiki-planner-3-applied.png", settle=True)

    # --- maintenance: an answer that is no JSON keeps the deterministic plan ---
    stand_in.scripts.put(text_answer(["Everything ", "looks fine to me."]))
    click(s, "[data-testid=wiki-workflow-maintenance-button]")
    confirm_dialog(s)
    check(wait_until(lambda: "LLM maintenance planner failed; using deterministic plan." in panel_text(s), 60),
          f"the failure event shows: {panel_text(s)!r}")
    tasks = ok_value(s.invoke("wiki_workflow_list", {"limit": 1})) or []
    check(tasks and tasks[0]["kind"] == "maintenance" and not tasks[0]["plan"]["summary"].startswith("LLM"),
          "the maintenance task keeps its deterministic plan")
    if tasks:
        view = ok_value(s.invoke("wiki_workflow_status", {"taskId": tasks[0]["id"]})) or {}
        last = (view.get("events") or [{}])[-1]
        check(last.get("details", {}).get("error", "").startswith(
            "invalid LLM maintenance plan JSON: no JSON object found; response=Everything looks fine to me."),
            f"the failure's text: {last!r}")
    shot(s, "e2e-wiki-planner-4-maintenance-fallback.png", settle=True)
    s.quit_app()


def main():
    root = tempfile.mkdtemp(prefix="tarnel-e2e-wikiplanner-")
    outside = tempfile.mkdtemp(prefix="tarnel-e2e-wikiplanner-src-")
    source = os.path.join(outside, "Lake Walk.md")
    with open(source, "w", encoding="utf-8") as f:
        f.write("# Lake Walk\n\nWe walked to the lake.\n\nA heron stood in the reeds.\n")
    answers_dir = tempfile.mkdtemp(prefix="tarnel-e2e-wikiplanner-dialogs-")
    answers = os.path.join(answers_dir, "answers.json")
    os.environ["TARNEL_DIALOG_ANSWERS"] = answers
    os.environ["MAVO_WIKI_ROOT"] = root
    try:
        run_with_stand_in(lambda h, stand_in: run_tests(h, stand_in, root, answers, source),
                          "all end-to-end checks passed")
    finally:
        for d in (root, outside, answers_dir):
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
