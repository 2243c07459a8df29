#!/usr/bin/env python3
"""End-to-end test of the Shell tab in the real window under Xvfb: the user
types into the shared shell, the agent's shell tool (played by a stand-in
chat-completions server on 127.0.0.1) runs its command in the same terminal,
and a reset starts a new session generation. Shares the harnesses of
test_window.py, test_app.py and test_chat.py.
"""

import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_window as tw  # noqa: E402
from test_window import check, ok_value  # noqa: E402
from test_app import click, find, shot, wait_until  # noqa: E402
from test_chat import KEY_ENV, StandIn, prepare_home, send_text, text_answer, tool_answer  # noqa: E402

ENTER = "\ue007"
CTRL = "\ue009"


def screen_lines(s):
    """The terminal widget's visible rows, trailing blanks removed."""
    return s.script("""
        return [...document.querySelectorAll('[data-testid=terminal-area] .xterm-rows > div')]
          .map(r => r.textContent.replace(/\\u00a0/g, ' ').replace(/\\s+$/, ''));""") or []


def last_line(s):
    lines = [l for l in screen_lines(s) if l]
    return lines[-1] if lines else ""


def badge(s):
    return s.script("const e = document.querySelector('[data-testid=terminal-status]'); return e && e.textContent;")


def type_in_terminal(s, text):
    el = find(s, "[data-testid=terminal-area] .xterm-helper-textarea")
    s.cmd("POST", f"/element/{el}/value", {"text": text})


def generation(s):
    return (ok_value(s.invoke("shell_output_snapshot")) or {}).get("generation")


def run_tests(h, stand_in, answers):
    prepare_home(h, stand_in)
    with open(answers, "w") as f:
        json.dump({"message": True}, f)
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)

    # --- the Shell tab connects to the shared session ---
    click(s, "[data-testid=workspace-tab-shell]")
    check(wait_until(lambda: badge(s) == "Idle", 20), f"the badge reads Idle once connected: {badge(s)!r}")
    gen1 = generation(s)
    check(isinstance(gen1, int) and gen1 >= 1, f"the session has a generation: {gen1}")

    # --- the user types a command and sees its output ---
    type_in_terminal(s, "echo hel''lo" + ENTER)
    seen = wait_until(lambda: "hello" in screen_lines(s), 15)
    check(seen, f"the terminal shows hello on its own line: {screen_lines(s)[-8:]}")
    shot(s, "e2e-terminal-typed.png")

    # --- wide characters and markup-like text arrive whole; Ctrl+C interrupts ---
    # Typed as escapes: WebDriver's key synthesis cannot type CJK or emoji.
    type_in_terminal(s, "printf '\\xe4\\xb8\\xad\\xe6\\x96\\x87 \\xf0\\x9f\\x98\\x80 <b>&amp;\\n'" + ENTER)
    check(wait_until(lambda: any(l.replace(" ", "") == "中文😀<b>&amp;" for l in screen_lines(s)), 15),
          f"CJK, emoji and markup show as typed: {[l for l in screen_lines(s) if l][-4:]}")
    type_in_terminal(s, "sleep 30" + ENTER)
    time.sleep(1)
    type_in_terminal(s, CTRL + "c" + CTRL)
    check(wait_until(lambda: last_line(s).endswith(("#", "$")), 5),
          f"Ctrl+C in the widget brings the prompt back: {[l for l in screen_lines(s) if l][-3:]}")
    check(any("^C" in l for l in screen_lines(s)), "the interrupt shows as ^C")

    # --- the agent's shell tool runs in the same terminal ---
    stand_in.scripts.put(tool_answer("call_shell_1", "shell", {"command": "echo agent-said-$((6*7))"}))
    stand_in.scripts.put(text_answer(["The shell said 42."]))
    send_text(s, "Run something in the shell")
    seen = wait_until(lambda: "agent-said-42" in screen_lines(s), 30)
    check(seen, f"the agent's command output shows in the terminal: {screen_lines(s)[-8:]}")
    check(any("echo agent-said-$((6*7))" in line for line in screen_lines(s)),
          "the agent's command line shows in the terminal")
    done = wait_until(lambda: len(stand_in.requests) >= 2, 20)
    body = json.loads(stand_in.requests[-1][2]) if done else {}
    check("Observed status: completed\\n\\nagent-said-42" in json.dumps(body.get("messages")),
          "the tool result with the cleaned output went back to the model")
    check(wait_until(lambda: badge(s) == "Idle", 10), f"the badge is Idle after the agent's command: {badge(s)!r}")
    shot(s, "e2e-terminal-agent.png")

    # --- reset starts a new generation ---
    click(s, "[data-testid=terminal-reset]")
    check(wait_until(lambda: (generation(s) or 0) > gen1 and badge(s) == "Idle", 20),
          f"reset gives a new generation: {generation(s)} after {gen1}, badge {badge(s)!r}")
    check(wait_until(lambda: any("Resetting shared shell session..." in l for l in screen_lines(s)), 5),
          "the terminal says it is resetting")
    type_in_terminal(s, "echo after-$((1+1))" + ENTER)
    check(wait_until(lambda: "after-2" in screen_lines(s), 15),
          f"the new session answers typed commands: {screen_lines(s)[-8:]}")
    check("agent-said-42" not in screen_lines(s), "the old session's output is gone after the reset")
    shot(s, "e2e-terminal-reset.png")
    s.quit_app()


def main():
    tw.parse_standard_args()
    os.environ[KEY_ENV] = "e2e-secret-key"
    answers = os.path.join(tempfile.mkdtemp(prefix="tarnel-e2e-dialogs-"), "answers.json")
    os.environ["TARNEL_DIALOG_ANSWERS"] = answers
    stand_in = StandIn()
    h = tw.Harness()
    try:
        run_tests(h, stand_in, answers)
    except Exception as e:  # noqa: BLE001
        check(False, f"unexpected error: {e!r}")
    finally:
        h.close()
        stand_in.close()
    if tw.FAILURES:
        print(f"{len(tw.FAILURES)} check(s) failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
