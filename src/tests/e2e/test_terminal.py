#!/usr/bin/env python3
"""End-to-end test of the Shell tab in the real window under Xvfb: the user
types into the shared shell, the agent's shell tool (played by a stand-in
chat-completions server on 127.0.0.1) runs its command in the same terminal,
also when it floods the terminal; the idle tab asks the program for nothing;
after `exit` the tab follows the new shell; and a reset starts a new session
generation.

With --bench it instead prints figures: the shell tool's time for 2 MB and
20 MB of output against the same commands in a plain pseudo-terminal
(`script -qc`), the tab's keystroke echo, a 200 MB flood typed into it, the
program's memory (resident size of all its processes and of each kind: the
program itself, WebKit's web and network processes, the rest) at its peaks
and after the floods, and the program's idle CPU on every tab
(IDLE_SECONDS=0 leaves the idle figures out).
"""

import json
import os
import statistics
import subprocess
import threading
import time

import harness
from harness import (check, ok_value, click, wait_until, shot, start_scripts_hold, find_in_terminal, ENTER, CTRL,
                     TERMINAL)
from chat_fixtures import (KEY_ENV, LARGEST_EVENTS, StandIn, largest_events, prepare_home, send_text, text_answer,
                           tool_answer)



def screen_lines(s):
    """The terminal widget's visible rows, trailing blanks removed."""
    return s.script(f"""
        return [...{TERMINAL}.querySelectorAll('.xterm-rows > div')]
          .map(r => r.textContent.replace(/\\u00a0/g, ' ').replace(/\\s+$/, ''));""") or []


def last_line(s):
    lines = [l for l in screen_lines(s) if l]
    return lines[-1] if lines else ""


def cursor_rest(s):
    """The cursor blinks after a key, then rests lit, and blinks again at the next key; neither
    change touches the page's style sheets."""
    blink = "return document.querySelector('[data-testid=terminal-area]').dataset.cursorBlink;"
    cursor = f"""const c = {TERMINAL}.querySelector('.xterm-cursor');
        if (!c) return null; const st = getComputedStyle(c); return [st.animationName, st.backgroundColor];"""
    type_in_terminal(s, "#")
    check(wait_until(lambda: s.script(blink) == "true", 5), "a key makes the cursor blink")
    harness.sheets_gone(s, True)
    shown = wait_until(lambda: s.script(cursor), 5)
    check(shown and shown[0] != "none", f"the blinking cursor is animated: {shown}")
    check(wait_until(lambda: s.script(blink) == "false", CARET_REST_SECONDS + 5), "the cursor rests after a while")
    shown = s.script(cursor)
    check(shown == ["none", "rgb(0, 0, 0)"], f"at rest the cursor is lit, not animated: {shown}")
    gone = harness.sheets_gone(s)
    check(not gone, f"the cursor's rest leaves the page's style sheets as they were: {gone}")
    type_in_terminal(s, "\ue003")
    check(wait_until(lambda: s.script(blink) == "true", 5), "the next key makes it blink again")
    shown = s.script(cursor)
    check(shown and shown[0] != "none", f"and the cursor is animated again: {shown}")
    gone = harness.sheets_gone(s)
    check(not gone, f"blinking again leaves the page's style sheets as they were: {gone}")


def resize_and_theme(s):
    """A size change of the terminal and a theme change make the widget rewrite its own style
    sheets; they live in the terminal's shadow root with the widget's style, so the page's own
    sheets stay as they were (the engine restyles the whole page for any page sheet rewritten:
    seconds beside a long conversation) and the widget is still drawn by its style."""
    rows = f"return {TERMINAL}.querySelectorAll('.xterm-rows > div').length;"
    page_rules = """return [...document.styleSheets].flatMap(sheet => { try { return [...sheet.cssRules]; }
        catch (e) { return []; } }).map(r => r.cssText).filter(t => t.includes('xterm'));"""
    drawn = f"""const t = {TERMINAL}.querySelector('.xterm-helper-textarea'), v = {TERMINAL}.querySelector('.xterm-viewport'),
        r = {TERMINAL}.querySelector('.xterm-rows');
        if (!t || !v || !r) return null; const ts = getComputedStyle(t), vs = getComputedStyle(v);
        return [ts.position, ts.opacity, vs.overflowY, getComputedStyle(r).color];"""
    check(s.script(page_rules) == [], f"no rule of the widget is among the page's own: {s.script(page_rules)[:3]}")
    shown = s.script(drawn)
    check(shown and shown[:3] == ["absolute", "0", "scroll"], f"the widget's style applies in its shadow root: {shown}")
    before = s.script(rows)
    size = s.cmd("GET", "/window/rect")
    harness.sheets_gone(s, True)
    s.cmd("POST", "/window/rect", {"width": size["width"] - 120, "height": size["height"] - 160})
    check(wait_until(lambda: s.script(rows) not in (None, before), 10),
          f"the terminal fits the smaller window: {before} rows, then {s.script(rows)}")
    gone = harness.sheets_gone(s)
    check(not gone, f"the terminal's resize leaves the page's style sheets as they were: {gone}")
    s.cmd("POST", "/window/rect", {"width": size["width"], "height": size["height"]})
    check(wait_until(lambda: s.script(rows) == before, 10), f"and the larger one again: {s.script(rows)} rows")
    # A theme change gives the widget its colours (its own sheets rewritten) and the page's
    # class on the root element; no page sheet changes.
    harness.sheets_gone(s, True)
    for theme, text in (("Dark Theme", "rgb(212, 212, 212)"), ("Light Theme", "rgb(0, 0, 0)")):
        click(s, "[data-testid=menu-mode]")
        check(wait_until(lambda: harness.click_text(s, "[data-testid=menu-dropdown] button", theme), 5), f"{theme} is chosen")
        check(wait_until(lambda: (s.script(drawn) or [None])[-1] == text, 5),
              f"the terminal takes the {theme}'s text colour: {s.script(drawn)}")
    gone = harness.sheets_gone(s)
    check(not gone, f"the theme changes leave the page's style sheets as they were: {gone}")


def badge(s):
    return s.script("const e = document.querySelector('[data-testid=terminal-status]'); return e && e.textContent;")


def type_in_terminal(s, text):
    el = find_in_terminal(s, ".xterm-helper-textarea")
    s.cmd("POST", f"/element/{el}/value", {"text": text})


def running_in(home, words):
    """Whether a process of this test's HOME runs the program `words` (its
    arguments joined by spaces): the shell has started the typed command."""
    want = (" ".join(words) + " ").encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().replace(b"\0", b" ") != want:
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if b"HOME=" + home.encode() in f.read().split(b"\0"):
                    return True
        except OSError:
            continue
    return False


def generation(s):
    return (ok_value(s.invoke("shell_output_snapshot")) or {}).get("generation")


# Counts the page's commands (and times their answers) from here on.
COUNT_CALLS = """
    const h = window.webkit.messageHandlers.ipc;
    if (!window.__calls) {
      const post = h.postMessage.bind(h);
      h.postMessage = (m) => {
        const c = {cmd: m.cmd, input: m.cmd === 'shell_input' ? m.args.input : null, at: performance.now(), took: null};
        window.__calls.push(c);
        return post(m).then(r => { c.took = performance.now() - c.at; return r; });
      };
    }
    window.__calls = [];
    return h.postMessage !== undefined;"""


def calls(s, cmd):
    return s.script("return (window.__calls || []).filter(c => c.cmd === arguments[0]);", cmd) or []


def run_tool(s, stand_in, call_id, command, timeout=90):
    """Has the agent run a shell command; returns (seconds from the tool call's
    answer to the tool result's request, that request's body)."""
    before = len(stand_in.requests)
    answers = len(stand_in.send_times)
    stand_in.scripts.put(tool_answer(call_id, "shell", {"command": command}))
    stand_in.scripts.put(text_answer(["Done."]))
    send_text(s, "Run " + call_id)
    # The first answer sent from here on is the tool call.
    if not wait_until(lambda: len(stand_in.send_times) > answers, 30):
        return None, ""
    deadline = time.time() + timeout
    while time.time() < deadline and len(stand_in.requests) < before + 2:
        time.sleep(0.01)
    arrived = time.time()
    if len(stand_in.requests) < before + 2:
        return None, ""
    wait_until(lambda: s.script("return !!document.querySelector('[data-testid=send-button]');"), 30)
    return arrived - stand_in.send_times[answers][1], stand_in.requests[before + 1][2]


def run_tests(h, stand_in, answers):
    prepare_home(h, stand_in)
    with open(answers, "w") as f:
        json.dump({"message": True}, f)
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)

    # --- the Shell tab connects to the shared session ---
    # The terminal's code is a part of the page loaded from the program's
    # resources when the tab is first shown, not at the start.
    # (The first half shows the scripts could be read: the page's own code names the widget's input.)
    check(start_scripts_hold(s, "xterm-helper-textarea") and not start_scripts_hold(s, "xterm-screen"),
          "the terminal's code is not among the scripts loaded at the start")
    click(s, "[data-testid=workspace-tab-shell]")
    check(wait_until(lambda: badge(s) == "Idle", 20), f"the badge reads Idle once connected: {badge(s)!r}")
    gen1 = generation(s)
    check(isinstance(gen1, int) and gen1 >= 1, f"the session has a generation: {gen1}")

    # The size the widget gave the first shell.
    type_in_terminal(s, "echo size-''is; stty size" + ENTER)
    def stty_answer():
        # The echo's line can show before stty's answer does.
        lines = screen_lines(s)
        if "size-is" not in lines[:-1]:
            return ""
        answer = lines[lines.index("size-is") + 1].strip()
        return answer if len(answer.split()) == 2 else ""
    check(wait_until(stty_answer, 30), f"stty size answers: {screen_lines(s)[-4:]}")
    widget_size = stty_answer()
    check(len(widget_size.split()) == 2, f"the widget's size: {widget_size!r}")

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
    # Ctrl+C once the command runs (not after a guessed while); it ends long
    # before its own time.
    type_in_terminal(s, "sleep 3017" + ENTER)
    check(wait_until(lambda: running_in(h.home, ["sleep", "3017"]), 60), "the typed command runs")
    type_in_terminal(s, CTRL + "c" + CTRL)
    check(wait_until(lambda: last_line(s).endswith(("#", "$")), 60),
          f"Ctrl+C in the widget brings the prompt back: {[l for l in screen_lines(s) if l][-3:]}")
    check(wait_until(lambda: not running_in(h.home, ["sleep", "3017"]), 60), "and ends the command")
    check(any("^C" in l for l in screen_lines(s)), "the interrupt shows as ^C")

    # --- the agent's shell tool runs in the same terminal ---
    stand_in.scripts.put(tool_answer("call_shell_1", "shell", {"command": "echo agent-said-$((6*7))"}))
    stand_in.scripts.put(text_answer(["The shell said 42."]))
    send_text(s, "Run something in the shell")
    seen = wait_until(lambda: "agent-said-42" in screen_lines(s), 30)
    check(seen, f"the agent's command output shows in the terminal: {screen_lines(s)[-8:]}")
    # The prompt holds the working folder, so under a long one the command
    # line wraps onto the next row: rows are read joined, spaces left out
    # (a row's trailing blank is trimmed).
    check("echoagent-said-$((6*7))" in "".join(screen_lines(s)).replace(" ", ""),
          "the agent's command line shows in the terminal")
    done = wait_until(lambda: len(stand_in.requests) >= 2, 20)
    body = json.loads(stand_in.requests[-1][2]) if done else {}
    check("Observed status: completed\\n\\nagent-said-42" in json.dumps(body.get("messages")),
          "the tool result with the cleaned output went back to the model")
    check(wait_until(lambda: badge(s) == "Idle", 10), f"the badge is Idle after the agent's command: {badge(s)!r}")
    shot(s, "e2e-terminal-agent.png")

    # --- the shell tool keeps up with a flood of output ---
    took, body = run_tool(s, stand_in, "call_flood_2mb", "seq 1 300000")
    check("Observed status: completed" in body and "299999\\n300000" in body,
          f"2 MB of output come back whole and completed ({took and round(took, 2)} s)")
    # Output that ends without a line feed has the prompt drawn after it on
    # the same line: the text stays in the tool's result.
    took, body = run_tool(s, stand_in, "call_no_line_feed", "head -c 100000 /dev/zero | tr '\\0' z; printf 'E''ND'")
    check("Observed status: completed" in body and "zzzzEND" in body,
          f"output without a final line feed comes back ({took and round(took, 2)} s)")
    # A tab typed by the agent goes into the line as it stands (a here-document
    # writing a Makefile), never into the line editor's completion; tabs and
    # the first line's indentation come back as output.
    took, body = run_tool(s, stand_in, "call_tabs", "cat <<'EOF'\n    all:\n\t@echo MADE\nEOF")
    check("Observed status: completed\\n\\n    all:\\n\\t@echo MADE\"" in body,
          f"tabs and indentation go in and come back as typed: {body[-300:]!r}")
    # A command the shell cannot complete (an unclosed quote) is cancelled at
    # once; the shell is not left waiting for its rest, where the next
    # command would become part of it.
    took, body = run_tool(s, stand_in, "call_open_quote", "echo \"never closed")
    check("the shell waited for more lines to complete the command" in body and "timed out" not in body,
          f"an incomplete command is cancelled, not left to its time limit: {body[-400:]!r}")
    took, body = run_tool(s, stand_in, "call_after_open", "echo after-''open")
    check("Observed status: completed\\n\\nafter-open\"" in body,
          f"the next command runs alone: {body[-300:]!r}")
    # A command that asks for focus reports gets the widget's report of the
    # focus at once: the terminal's message, not a key typed into it.
    took, body = run_tool(s, stand_in, "call_focus_reports", "printf '\\033[?1004h'; sleep 1; echo focus-''reports")
    check("Observed status: completed\\n\\nfocus-reports\"" in body,
          f"a focus report is no user input in the agent's command: {body[-300:]!r}")
    took, body = run_tool(s, stand_in, "call_focus_reports_off", "printf '\\033[?1004l'; echo no-''reports")
    check("Observed status: completed\\n\\nno-reports\"" in body, f"nor after it: {body[-300:]!r}")
    # 20 MB through the tool: it ends at the prompt, the window keeps
    # answering, and the page is given the output's head and tail only.
    s.script(LARGEST_EVENTS)
    s.script(STALL_PROBE)
    took, body = run_tool(s, stand_in, "call_flood_20mb", "yes | head -c 20000000; echo TW''ENTY-END", timeout=120)
    stall = s.script("return window.__stall.max;")
    check("Observed status: completed" in body and "TWENTY-END" in body,
          f"20 MB through the tool end at the prompt ({took and round(took, 2)} s)")
    check(len(body) < 1024 * 1024, f"the model gets a bounded result ({len(body)} bytes)")
    largest = largest_events(s)
    check(largest and max(largest.values()) < 256 * 1024, f"no event carries the flood to the page: {largest}")
    check(stall < 3000, f"the window kept answering during the 20 MB tool flood (longest stall {stall:.0f} ms)")
    cards = s.script("return [...document.querySelectorAll('[data-testid=message-tool-result]')].map(e => e.innerText);")
    check(cards and "y\ny\n" in cards[-1][:2000],
          f"the tool card shows the output's head: {(cards or [''])[-1][:200]!r}")
    check(cards and "TWENTY-END" in cards[-1] and "and the last" in cards[-1],
          f"the tool card shows the output's tail after a note: {(cards or [''])[-1][-300:]!r}")
    shot(s, "e2e-terminal-tool-flood-card.png")
    s.script("clearInterval(window.__stallTimer); return true;")
    click(s, "[data-testid=workspace-tab-shell]")
    # 20 MB typed into the tab: the window keeps answering while it is drawn.
    s.script(STALL_PROBE)
    type_in_terminal(s, "yes | head -c 20000000; echo FLOOD''-END" + ENTER)
    check(wait_until(lambda: "FLOOD-END" in "".join(screen_lines(s)) and last_line(s).endswith(("#", "$")), 120),
          f"the terminal shows the end of the flood and the prompt: {[l for l in screen_lines(s) if l][-3:]}")
    print(f"     longest page stall during the flood: {s.script('return window.__stall.max;'):.0f} ms")
    s.script("clearInterval(window.__stallTimer); return true;")
    shot(s, "e2e-terminal-flood.png")

    # --- an idle tab asks for nothing; a hidden one reads nothing ---
    check(s.script(COUNT_CALLS), "the page's commands can be counted")
    time.sleep(2)
    check(calls(s, "shell_output_snapshot") == [], f"an idle tab reads no output: {len(calls(s, 'shell_output_snapshot'))}")
    type_in_terminal(s, "echo ec''ho-" + ENTER)
    check(wait_until(lambda: "echo-" in screen_lines(s), 10), "typed text is shown")
    click(s, "[data-testid=workspace-tab-editor]")
    s.script(COUNT_CALLS)
    ok_value(s.invoke("shell_input", {"input": "echo whi''le-hidden\r"}))
    time.sleep(1.5)
    check(not [c for c in calls(s, "shell_output_snapshot")],
          "a hidden tab reads no output")
    click(s, "[data-testid=workspace-tab-shell]")
    check(wait_until(lambda: "while-hidden" in screen_lines(s), 10),
          f"output made while hidden shows when the tab does: {screen_lines(s)[-4:]}")

    # --- after exit, the tab follows the new shell; typing never goes unseen ---
    type_in_terminal(s, "exit" + ENTER)
    check(wait_until(lambda: any("Shell exited with code: -1" in l for l in screen_lines(s)), 10),
          f"the tab says the shell exited: {[l for l in screen_lines(s) if l][-3:]}")
    check(wait_until(lambda: "exited" not in last_line(s) and last_line(s).endswith(("#", "$")), 15),
          f"a new shell's prompt shows: {[l for l in screen_lines(s) if l][-3:]}")
    check(wait_until(lambda: badge(s) == "Idle", 10), f"the badge is Idle again: {badge(s)!r}")
    target = os.path.join(h.home, "typed-after-exit")
    type_in_terminal(s, f"touch {target}; echo touched-$((2*3))" + ENTER)
    check(wait_until(lambda: os.path.exists(target), 10), "the command typed after exit ran")
    check(wait_until(lambda: "touched-6" in screen_lines(s), 10),
          f"and it ran where the user sees it: {[l for l in screen_lines(s) if l][-4:]}")
    check((generation(s) or 0) > gen1, "in a newer session")
    shot(s, "e2e-terminal-after-exit.png")

    # --- a second exit soon after the tab followed: the tab does not follow
    # by itself again, but what the user types next runs in a shell the tab
    # shows, at the widget's size; an ended shell is no error ---
    def state():
        return s.script("const e = document.querySelector('[data-testid=terminal-status]'); return e && e.dataset.state;")
    type_in_terminal(s, "exit" + ENTER)
    check(wait_until(lambda: sum("Shell exited with code: -1" in l for l in screen_lines(s)) >= 2, 10),
          f"the second exit ends the shown shell: {[l for l in screen_lines(s) if l][-3:]}")
    type_in_terminal(s, "echo second-''follow; stty size" + ENTER)
    check(wait_until(lambda: "second-follow" in screen_lines(s), 15),
          f"what is typed after the second exit runs where the user sees it: {[l for l in screen_lines(s) if l][-4:]}")
    check(wait_until(lambda: state() == "idle", 10), f"the badge follows the live shell: {state()}")

    def second_answer():
        lines = screen_lines(s)
        answer = lines[lines.index("second-follow") + 1].strip() if "second-follow" in lines[:-1] else ""
        return answer if len(answer.split()) == 2 else ""
    after = wait_until(second_answer, 30) or ""
    check(after == widget_size, f"the new shell has the widget's size: {after!r}, widget {widget_size!r}")
    check(not any("PTY reader disconnected" in l for l in screen_lines(s)),
          "an exit shows no reader error")
    gen1 = generation(s)
    cursor_rest(s)
    resize_and_theme(s)

    # --- reset starts a new generation ---
    click(s, "[data-testid=terminal-reset]")
    check(wait_until(lambda: (generation(s) or 0) > gen1 and badge(s) == "Idle", 20),
          f"reset gives a new generation: {generation(s)} after {gen1}, badge {badge(s)!r}")
    check(wait_until(lambda: any("Resetting shared shell session..." in l for l in screen_lines(s)), 60),
          "the terminal says it is resetting")
    type_in_terminal(s, "echo after-$((1+1))" + ENTER)
    check(wait_until(lambda: "after-2" in screen_lines(s), 15),
          f"the new session answers typed commands: {screen_lines(s)[-8:]}")
    check("agent-said-42" not in screen_lines(s), "the old session's output is gone after the reset")
    shot(s, "e2e-terminal-reset.png")
    s.quit_app()


def plain_pty_seconds(command, runs=3):
    """The median time of the command in a plain pseudo-terminal."""
    times = []
    for _ in range(runs):
        start = time.time()
        subprocess.run(["script", "-qc", command, "/dev/null"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, check=False)
        times.append(time.time() - start)
    return statistics.median(times)


def program_pids():
    """The program's process and all its descendants."""
    parents = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents[int(d)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    def ours(pid):
        # Window tests run side by side on the same binary: only the copy
        # started under this test (through its driver) is the one it drives.
        seen = set()
        while pid in parents and pid not in seen:
            seen.add(pid)
            pid = parents[pid]
            if pid == os.getpid():
                return True
        return False

    roots = []
    for pid in parents:
        try:
            if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(harness.ARGS.binary) and ours(pid):
                roots.append(pid)
        except OSError:
            continue
    found = set(roots)
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grew = True
    return found


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            continue
    return total


def rss_bytes(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except (OSError, IndexError, ValueError):
            continue
    return total


def process_kind(pid):
    """What a process of the program is, by its name: the program, WebKit's
    web or network process, or anything else (the shell and its jobs)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
    except OSError:
        return None
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    try:
        if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(harness.ARGS.binary):
            return "tarnel"
    except OSError:
        pass
    return "other"


def rss_by_kind():
    """The program's resident memory in bytes, in all and per kind of process."""
    out = {"all": 0}
    for pid in program_pids():
        kind = process_kind(pid)
        if kind is None:
            continue
        got = rss_bytes([pid])
        out[kind] = out.get(kind, 0) + got
        out["all"] += got
    return out


def memory_text(figures):
    order = ["all", "tarnel", "web", "network", "other"]
    return ", ".join(f"{k} {figures[k] / 1e6:.0f}" for k in order if k in figures) + " MB"


class MemoryWatch:
    """Samples the program's memory per kind of process while it runs; keeps
    each kind's peak (and the whole's peak, which is the sum at one moment)."""

    def __init__(self, every=0.2):
        self.peak = {}
        self.every = every
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            for k, v in rss_by_kind().items():
                self.peak[k] = max(self.peak.get(k, 0), v)
            time.sleep(self.every)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def idle_cpu(seconds):
    """The program's CPU use over the given time, in percent of one core: the
    total and each kind of process (the program, WebKit's web and network
    processes, the shell)."""
    pids = program_pids()
    hz = os.sysconf("SC_CLK_TCK")

    def by_name():
        out = {}
        for pid in pids:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            out[name] = out.get(name, 0) + cpu_ticks([pid])
        return out

    start, before = time.time(), by_name()
    time.sleep(seconds)
    after, took = by_name(), time.time() - start
    parts = {n: 100.0 * (t - before.get(n, 0)) / hz / took for n, t in after.items()}
    return sum(parts.values()), parts


def idle_line(label, seconds):
    total, parts = idle_cpu(seconds)
    detail = ", ".join(f"{n} {p:.2f}%" for n, p in sorted(parts.items(), key=lambda x: -x[1]) if p > 0)
    return f"idle CPU, {label}, {seconds:.0f} s: {total:.2f}% of a core ({detail or 'nothing'})"


def program_display():
    """The X display the program draws on (under xvfb-run, not ours) and its
    authority file."""
    for pid in program_pids():
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
        except OSError:
            continue
        if b"DISPLAY" in env:
            return env[b"DISPLAY"], env.get(b"XAUTHORITY")
    return None, None


def user_click(s, selector):
    """Clicks the element as a user's mouse would, through the X server
    (WebDriver's clicks reach the page without passing the toolkit's input,
    so they do not count as the user's); falls back to WebDriver's click.
    Returns whether the click was a real one."""
    rect = s.script("""const r = document.querySelector(arguments[0]).getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2, window.screenX, window.screenY];""", selector)
    if not rect or not x_click(int(rect[0] + rect[2]), int(rect[1] + rect[3])):
        click(s, selector)
        return False
    return True


def x_click(x, y, button=1):
    """Clicks the screen point of the program's display through the X
    server, as a user's mouse would. Returns whether it could."""
    import ctypes
    import ctypes.util
    display, authority = program_display()
    if authority:
        os.environ["XAUTHORITY"] = authority.decode()
    try:
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    except OSError:
        return False
    if not display:
        return False
    x11.XOpenDisplay.restype = ctypes.c_void_p
    dpy = x11.XOpenDisplay(display)
    if not dpy:
        return False
    dpy = ctypes.c_void_p(dpy)
    xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
    xtst.XTestFakeButtonEvent(dpy, button, 1, 0)
    xtst.XTestFakeButtonEvent(dpy, button, 0, 0)
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)
    return True


# How long after a user's click an idle spell is measured: the Shell tab's
# cursor blinks for 10 s after the last input.
CARET_REST_SECONDS = 12


# Records the page's longest stall from here on: the longest gap between
# two timer ticks that should come every 16 ms; and how many gaps were over
# 100 ms.
STALL_PROBE = """
    window.__stall = {max: 0, last: performance.now(), over100: 0};
    clearInterval(window.__stallTimer);
    window.__stallTimer = setInterval(() => {
      const now = performance.now();
      const gap = now - window.__stall.last;
      window.__stall.max = Math.max(window.__stall.max, gap);
      if (gap > 100) window.__stall.over100 += 1;
      window.__stall.last = now;
    }, 16);
    return true;"""

# Times each keystroke's echo: from its shell_input to the screen change that
# shows it.
ECHO_PROBE = f"""
    const rows = {TERMINAL}.querySelector('.xterm-rows');
    window.__screens = [];
    if (window.__echoObserver) window.__echoObserver.disconnect();
    window.__echoObserver = new MutationObserver(() => window.__screens.push([performance.now(), rows.textContent]));
    window.__echoObserver.observe(rows, {{childList: true, subtree: true, characterData: true}});
    return true;"""


def echo_latencies(s, letters="qwertyuiopasdfgh"):
    s.script(COUNT_CALLS)
    s.script(ECHO_PROBE)
    type_in_terminal(s, "echo ")
    time.sleep(0.5)
    for ch in letters:
        type_in_terminal(s, ch)
        time.sleep(0.3)
    return s.script("""
        const inputs = window.__calls.filter(c => c.cmd === 'shell_input');
        const out = [];
        let typed = '';
        for (const c of inputs) {
          typed += c.input;
          const seen = window.__screens.find(([t, text]) => t >= c.at && text.replace(/\u00a0/g, ' ').includes(typed));
          if (seen) out.push(seen[0] - c.at);
        }
        return out;""") or []


# Ends what the probes above left running, before the program is measured idle.
STOP_PROBES = """
    clearInterval(window.__stallTimer);
    if (window.__echoObserver) window.__echoObserver.disconnect();
    window.__screens = [];
    return true;"""


# How long the program is left alone before its memory after a flood is read.
AFTER_SECONDS = 20


def memory_after():
    time.sleep(AFTER_SECONDS)
    return memory_text(rss_by_kind())


def run_bench(h, stand_in, answers):
    prepare_home(h, stand_in)
    with open(answers, "w") as f:
        json.dump({"message": True}, f)
    idle_seconds = float(os.environ.get("IDLE_SECONDS", "60"))
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)
    time.sleep(3)
    if idle_seconds > 0:
        print(idle_line("nothing opened, no input yet", idle_seconds))
        real = user_click(s, "#message-input")
        time.sleep(CARET_REST_SECONDS)
        print(idle_line(f"nothing opened, message field clicked{'' if real else ' (WebDriver click)'}", idle_seconds))

    click(s, "[data-testid=workspace-tab-shell]")
    wait_until(lambda: badge(s) == "Idle", 20)
    time.sleep(2)
    print(f"memory (RSS) at the start, Shell tab open: {memory_text(rss_by_kind())}")

    print("shell tool output (from the tool call's answer to the result's request):")
    watch = MemoryWatch()
    for name, command, runs in (("2 MB", "seq 1 300000", 3), ("20 MB", "yes | head -c 20000000; echo TAIL", 1)):
        ours = []
        for i in range(runs):
            took, body = run_tool(s, stand_in, f"call_bench_{len(ours)}_{name.replace(' ', '')}", command)
            if took is None or "Observed status: completed" not in body:
                print(f"  {name}: run {i + 1} did not complete")
                continue
            ours.append(took)
        plain = plain_pty_seconds(command)
        if ours:
            mine = statistics.median(ours)
            print(f"  {name} ({command}): tool {mine:.2f} s, plain pty (script -qc) {plain:.2f} s, "
                  f"ratio {mine / plain:.1f}x (median of {len(ours)})")

    print(f"memory (RSS) during the tool calls, peaks: {memory_text(watch.stop())}")
    print(f"memory (RSS) {AFTER_SECONDS} s after the tool calls: {memory_after()}")

    # 20 MB typed into the tab: until its end and the prompt show.
    watch = MemoryWatch()
    start = time.time()
    type_in_terminal(s, "yes | head -c 20000000; echo TW''ENTY-END" + ENTER)
    shown = wait_until(lambda: "TWENTY-END" in "".join(screen_lines(s)) and last_line(s).endswith(("#", "$")), 300)
    mine = time.time() - start
    plain = plain_pty_seconds("yes | head -c 20000000; echo TAIL")
    print(f"  20 MB typed into the tab: {'shown' if shown else 'NOT shown'} after {mine:.2f} s, "
          f"plain pty (script -qc) {plain:.2f} s, ratio {mine / plain:.1f}x")
    print(f"memory (RSS) during the 20 MB typed into the tab, peaks: {memory_text(watch.stop())}")

    lat = echo_latencies(s)
    if lat:
        print(f"keystroke echo in the Shell tab: median {statistics.median(lat):.1f} ms, "
              f"max {max(lat):.1f} ms over {len(lat)} keys")
    type_in_terminal(s, "\ue009c\ue009")
    time.sleep(0.5)

    # A flood typed into the tab: the page's longest stall, the answers'
    # times and the program's peak memory while it runs.
    s.script(COUNT_CALLS)
    s.script(STALL_PROBE)
    print(f"memory (RSS) before the flood: {memory_text(rss_by_kind())}")
    watch = MemoryWatch()
    start = time.time()
    type_in_terminal(s, "yes | head -c 200000000; echo FLOOD''-END" + ENTER)
    done = wait_until(lambda: "FLOOD-END" in screen_lines(s) and last_line(s).endswith(("#", "$")), 300)
    took = time.time() - start
    peak = watch.stop()
    stall, over = s.script("return [window.__stall.max, window.__stall.over100];")
    snaps = [c["took"] for c in calls(s, "shell_output_snapshot") if c["took"] is not None]
    print(f"200 MB flood typed into the tab: {'shown' if done else 'NOT shown'} after {took:.1f} s; "
          f"longest page stall {stall:.0f} ms ({over} stalls over 100 ms); program peak RSS {peak['all'] / 1e6:.0f} MB; "
          f"{len(snaps)} output reads, median {statistics.median(snaps) if snaps else 0:.1f} ms, "
          f"max {max(snaps) if snaps else 0:.1f} ms")
    print(f"memory (RSS) during the flood, peaks: {memory_text(peak)}")
    s.script(STOP_PROBES)
    print(f"memory (RSS) {AFTER_SECONDS} s after the flood: {memory_after()}")
    if idle_seconds <= 0:
        s.quit_app()
        return
    # The cursor's blink after the last keystroke ends first.
    user_click(s, "[data-testid=terminal-area]")
    time.sleep(CARET_REST_SECONDS)
    print(idle_line("Shell tab with a full buffer", idle_seconds))

    for tab in ("editor", "skills", "tasks", "wiki", "browser"):
        user_click(s, f"[data-testid=workspace-tab-{tab}]")
        # A tab's first opening (the browser starts its own web process) is
        # work, not idling: it is let settle first.
        time.sleep(max(CARET_REST_SECONDS, 15 if tab == "browser" else 3))
        print(idle_line(f"{tab} tab", idle_seconds))
    s.quit_app()


def main():
    os.environ[KEY_ENV] = "e2e-secret-key"
    answers = os.path.join(harness.scratch_dir("tarnel-e2e-dialogs-"), "answers.json")
    os.environ["TARNEL_DIALOG_ANSWERS"] = answers
    stand_in = StandIn()
    try:
        harness.main(lambda h: (run_bench if harness.ARGS.bench else run_tests)(h, stand_in, answers),
                     add_args=lambda p: p.add_argument("--bench", action="store_true"), done_text=None)
    finally:
        stand_in.close()


if __name__ == "__main__":
    main()
