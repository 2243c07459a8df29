#!/usr/bin/env python3
"""End-to-end test of what an idle window leaves alone, in the real window
under Xvfb with real X selections (xclip) and a stand-in model: after the
window has idled past the caret's blink timeout with the chat's message
field, then the terminal, focused, the X primary selection that another
program holds is still that program's, and the field holds what was typed
with its caret where it was; a middle-click paste puts the primary
selection's text into the message field as it is, and the model gets the
message as typed (indentation kept); a long paste lands whole and as it
came; a message holding half of a UTF-16 pair reaches the model with a
replacement character in its place; a middle click in the Shell tab
pastes the primary selection, not the clipboard, marked as a paste as the
shell's line editor asks, so its tab and line break wait on the line for
Enter.
"""

import json
import os
import shutil
import subprocess
import time

import harness
from harness import check, ok_value, wait_until, CTRL, ENTER
from chat_fixtures import text_answer, prepare_home, page_state, run_with_stand_in, send_text
from test_terminal import CARET_REST_SECONDS, badge, program_display, screen_lines, type_in_terminal, user_click, x_click


class Selections:
    """The program's display's selections, through xclip. Each text set is
    held by an xclip process of ours in the foreground, as another program
    would hold it."""

    def __init__(self):
        display, authority = program_display()
        self.env = dict(os.environ, DISPLAY=display.decode())
        if authority:
            self.env["XAUTHORITY"] = authority.decode()
        self.owners = []

    def own(self, which, text):
        p = subprocess.Popen(["xclip", "-quiet", "-selection", which, "-i"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        p.stdin.write(text.encode())
        p.stdin.close()
        self.owners.append(p)
        # Owned once it answers for it.
        check(wait_until(lambda: self.read(which) == text, 10), f"xclip holds the {which} selection")

    def read(self, which):
        r = subprocess.run(["xclip", "-o", "-selection", which], capture_output=True, env=self.env, timeout=10)
        return r.stdout.decode(errors="replace") if r.returncode == 0 else None

    def close(self):
        for p in self.owners:
            if p.poll() is None:
                p.terminate()
                p.wait()


def field_state(s):
    return s.script("""const f = document.getElementById('message-input');
        return [f.value, f.selectionStart, f.selectionEnd, document.activeElement === f];""")


def middle_click(s, selector):
    rect = s.script("""const r = document.querySelector(arguments[0]).getBoundingClientRect();
        return [r.left + 20, r.top + r.height / 2, window.screenX, window.screenY];""", selector)
    check(x_click(int(rect[0] + rect[2]), int(rect[1] + rect[3]), button=2), f"middle click on {selector}")


def run_tests(h, stand_in):
    if not shutil.which("xclip"):
        print("test_selections: xclip missing; skipped (scripts/setup.sh installs it)")
        return
    prepare_home(h, stand_in)
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)
    sel = Selections()
    try:
        # --- the chat's message field, idle ---
        check(user_click(s, "#message-input"), "the message field is clicked through the X server")
        harness.type_into(s, "#message-input", "    def f():", clear=True)
        sel.own("primary", "OTHER-PROGRAM-PRIMARY")
        before = field_state(s)
        check(before == ["    def f():", 12, 12, True], f"the field holds the typed text, caret at its end: {before}")
        # Idle past the caret's blink timeout (the window used to act then).
        time.sleep(CARET_REST_SECONDS)
        check(sel.read("primary") == "OTHER-PROGRAM-PRIMARY",
              f"the other program's primary selection is still its own: {sel.read('primary')!r}")
        check(field_state(s) == before, f"the field is as it was: {field_state(s)}")

        # --- a middle-click paste of the primary selection ---
        sel.own("primary", "\n        return 1")
        middle_click(s, "#message-input")
        pasted = wait_until(lambda: (lambda v: v if v[0] != before[0] else None)(field_state(s)), 10)
        check(pasted and pasted[0] == "    def f():\n        return 1",
              f"the paste holds the selection's text as it is: {pasted and pasted[0]!r}")
        stand_in.scripts.put(text_answer(["Got it."]))
        s.script("document.querySelector('[data-testid=send-button]').click(); return true;")
        check(wait_until(lambda: any("Got it." in a for a in page_state(s)["assistants"]), 20), "the answer came")
        sent = [m for m in json.loads(stand_in.requests[-1][2])["messages"] if m.get("role") == "user"][-1]
        content = sent["content"] if isinstance(sent["content"], str) else \
            "".join(p.get("text", "") for p in sent["content"])
        check(content == "    def f():\n        return 1", f"the model got the message as typed: {content!r}")

        # A long paste with Ctrl+V lands whole and as it came, its last line
        # break too (the engine's own paste drops one, and takes a minute
        # for a few megabytes).
        long_text = "".join(f"    line {i:06d}\twith a tab and trailing  \n" for i in range(40000)) + "\n"
        sel.own("clipboard", long_text)
        s.script("""const f = document.getElementById('message-input');
            Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, '');
            f.dispatchEvent(new Event('input', {bubbles: true})); f.focus(); return true;""")
        keys = [{"type": "keyDown", "value": CTRL}, {"type": "keyDown", "value": "v"},
                {"type": "keyUp", "value": "v"}, {"type": "keyUp", "value": CTRL}]
        s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
        s.cmd("DELETE", "/actions")
        pasted = wait_until(lambda: field_state(s)[0] == long_text, 120)
        check(pasted, f"a long paste is in the field as it came: {len(field_state(s)[0])} of {len(long_text)} "
                      f"characters, ends {field_state(s)[0][-30:]!r}")
        clear = """const f = document.getElementById('message-input');
            Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, '');
            f.dispatchEvent(new Event('input', {bubbles: true})); return true;"""
        s.script(clear)
        # A middle click still pastes the primary selection, the clipboard holding a long text.
        sel.own("primary", "SHORT-PRIMARY")
        middle_click(s, "#message-input")
        check(wait_until(lambda: field_state(s)[0] == "SHORT-PRIMARY", 10),
              f"a middle click beside a long clipboard pastes the primary selection: {field_state(s)[0][:40]!r}")
        s.script(clear)

        # Half of a UTF-16 pair (a paste cut inside an emoji) cannot travel
        # as UTF-8: it reaches the model as U+FFFD, the rest as typed.
        stand_in.scripts.put(text_answer(["Got the half."]))
        s.script("""const f = document.getElementById('message-input');
            Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, arguments[0]);
            f.dispatchEvent(new Event('input', {bubbles: true}));
            document.querySelector('[data-testid=send-button]').click(); return true;""", "\t  half \ud83d here")
        check(wait_until(lambda: any("Got the half." in a for a in page_state(s)["assistants"]), 20),
              f"a message holding half a character is sent: {page_state(s)['users'][-1:]}")
        sent = [m for m in json.loads(stand_in.requests[-1][2])["messages"] if m.get("role") == "user"][-1]
        content = sent["content"] if isinstance(sent["content"], str) else \
            "".join(p.get("text", "") for p in sent["content"])
        check(content == "\t  half \ufffd here", f"the model got it with a replacement: {content!r}")

        # --- a message the full queue refuses: its text comes back unselected ---
        # A slow answer runs; ten messages wait in the queue, the eleventh is refused and handed
        # back into the field. Selecting it there took the other program's primary selection.
        stand_in.scripts.put(text_answer(["A slow answer. "] * 400, delay=0.2))
        send_text(s, "Answer slowly")
        check(wait_until(lambda: page_state(s)["streaming"], 20), "the slow answer runs")
        sel.own("primary", "OTHER-PROGRAM-PRIMARY-3")
        for i in range(1, 12):
            send_text(s, f"queued message {i}")
            if i < 11:
                check(wait_until(lambda: s.script(
                    "const c = document.querySelector('[data-testid=queued-count]'); return c && c.textContent;")
                    == f"{i} queued", 10), f"message {i} waits in the queue")
        back = wait_until(lambda: (lambda v: v if v[0] == "queued message 11" else None)(field_state(s)), 20)
        check(back, f"the refused message's text is handed back: {field_state(s)}")
        check(back[1] == back[2] == len("queued message 11"), f"the text handed back is not selected: {back}")
        time.sleep(1)
        check(sel.read("primary") == "OTHER-PROGRAM-PRIMARY-3",
              f"the other program's primary selection is still its own: {sel.read('primary')!r}")
        s.script("document.querySelector('[data-testid=stop-button]').click(); return true;")
        check(wait_until(lambda: not page_state(s)["streaming"], 30), "the answer is stopped")
        s.script(clear)

        # --- the Shell tab, idle, then a middle click ---
        user_click(s, "[data-testid=workspace-tab-shell]")
        check(wait_until(lambda: badge(s) == "Idle", 30), "the shell is ready")
        check(user_click(s, "[data-testid=terminal-area]"), "the terminal is clicked through the X server")
        sel.own("primary", "OTHER-PROGRAM-PRIMARY-2")
        time.sleep(CARET_REST_SECONDS)
        check(sel.read("primary") == "OTHER-PROGRAM-PRIMARY-2",
              f"idling in the terminal leaves the primary selection alone: {sel.read('primary')!r}")
        sel.own("clipboard", "echo FROM-THE-CLIPBOARD")
        sel.own("primary", "echo FROM-THE-PRIMARY")
        middle_click(s, "[data-testid=terminal-area]")
        shown = wait_until(lambda: any("FROM-THE-" in l for l in screen_lines(s)), 10)
        lines = screen_lines(s)
        # (the rows joined: a long prompt, a clone in a deep folder, wraps the pasted line)
        rows = "".join(lines)
        check(shown and "echo FROM-THE-PRIMARY" in rows and "FROM-THE-CLIPBOARD" not in rows,
              f"a middle click in the terminal pastes the primary selection: {[l for l in lines if l][-3:]}")

        # The shell's line editor asked for pastes to be marked: a pasted tab
        # and line break are text on the line (no completion, nothing run)
        # until the user presses Enter.
        type_in_terminal(s, CTRL + "u" + CTRL)
        sel.own("primary", "printf '[%s]\\n' 'a\tb'\necho SECOND-''PASTED")
        middle_click(s, "[data-testid=terminal-area]")
        check(wait_until(lambda: any("echo SECOND-''PASTED" in l for l in screen_lines(s)), 10),
              f"the two lines are pasted: {[l for l in screen_lines(s) if l][-3:]}")
        time.sleep(2)
        lines = screen_lines(s)
        check("SECOND-PASTED" not in lines and not any(l.startswith("[a") for l in lines),
              f"a pasted line does not run before Enter: {[l for l in lines if l][-4:]}")
        type_in_terminal(s, ENTER)
        check(wait_until(lambda: "SECOND-PASTED" in screen_lines(s), 10), "Enter runs them")
        check("[a      b]" in screen_lines(s),
              f"with the pasted tab as typed: {[l for l in screen_lines(s) if l][-4:]}")
    finally:
        sel.close()
    s.quit_app()


def main():
    run_with_stand_in(run_tests, done_text="all end-to-end checks passed")


if __name__ == "__main__":
    main()
