#!/usr/bin/env python3
"""The idle program's CPU on every tab, in the real window under Xvfb with a
stand-in model on 127.0.0.1: the processor time of all its processes (the
program, WebKit's web and network processes, the shell) over IDLE_SECONDS
(60 by default) for each state, in percent of one core, and their resident
memory at the end of each. Prints figures; not a test.

The states: the chat with nothing focused, in the first minute after the
start; the chat's message field clicked (after the caret's blink has
ended); the Shell tab with the terminal clicked;
then each other tab, and the browser's address field clicked. Clicks go through the X server as a user's would.
Last, the chat with nothing focused again, minutes after the start (settled),
and its message field clicked again, empty, then holding a word.
Then a bare WebKitGTK page (bench_bare_webview) with nothing focused, with
an empty text field focused by its script at the start and clicked (as the
program's message field is), and with a field holding a word clicked; each
state's figure against the bare page in the same state; and the bare page as
long after its start as the first figure was, for the first minute's figure.
IDLE_STATES (comma-separated labels' first words, e.g. "chat,shell") limits
the run to some of them. Only the processes of this run are measured.
"""

import json
import os
import subprocess
import time

import harness
import test_terminal
from harness import ok_value, wait_until
from chat_fixtures import KEY_ENV, StandIn, prepare_home
from test_terminal import CARET_REST_SECONDS, badge, idle_cpu, user_click, x_click

ALL_PROGRAM_PIDS = test_terminal.program_pids


def session_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[3])
    except (OSError, IndexError, ValueError):
        return None


def only_session(sid):
    """Measures and clicks only the processes started under xvfb-run session
    `sid`: another copy of the same program running at the same time (a
    second benchmark, a test) is neither counted nor clicked."""
    test_terminal.program_pids = lambda: {p for p in ALL_PROGRAM_PIDS() if session_of(p) == sid}


def blur(s):
    s.script("if (document.activeElement) document.activeElement.blur(); return true;")


def focused(s):
    """What has the keyboard: the focused element and whether it shows a caret."""
    return s.script("""
        const e = document.activeElement;
        if (!e || e === document.body) return 'nothing';
        const name = e.id ? '#' + e.id : (e.dataset.testid || e.className || e.tagName.toLowerCase());
        const caret = typeof e.selectionStart === 'number' && e.selectionStart === e.selectionEnd;
        return name + (caret ? ' (caret)' : '');""")


def states():
    """(label, how to get there, how long to let it settle)."""
    def chat_field(s):
        user_click(s, "#message-input")

    def chat_field_with_text(s):
        harness.type_into(s, "#message-input", "Idle")
        user_click(s, "#message-input")

    def shell(s):
        user_click(s, "[data-testid=workspace-tab-shell]")
        wait_until(lambda: badge(s) == "Idle", 20)
        user_click(s, "[data-testid=terminal-area]")

    def tab(name):
        return lambda s: user_click(s, f"[data-testid=workspace-tab-{name}]")

    yield "chat, nothing focused", blur, 3
    yield "chat, message field focused", chat_field, CARET_REST_SECONDS
    yield "shell tab, terminal focused", shell, CARET_REST_SECONDS
    for name in ("editor", "skills", "tasks", "wiki"):
        yield f"{name} tab", tab(name), CARET_REST_SECONDS
    # The browser starts its own web process on its first opening: that is
    # work, not idling, so it is let settle first.
    yield "browser tab", tab("browser"), 20
    yield "browser tab, address field focused", lambda s: user_click(s, "[data-testid=browser-url-input]"), \
        CARET_REST_SECONDS

    # The first state again, minutes after the start: what the first figure
    # holds beyond this is the start-up's tail (compiling, collecting,
    # handing memory back), not idling.
    def back_to_chat(s):
        user_click(s, "[data-testid=workspace-tab-skills]")
        # The click reaches the page through the X server, a moment later.
        wait_until(lambda: focused(s) != "nothing", 5)
        blur(s)

    yield "chat again, nothing focused", back_to_chat, CARET_REST_SECONDS
    # The message field's states settled too, empty and holding a word.
    yield "chat again, message field focused", chat_field, CARET_REST_SECONDS
    yield "chat again, message field focused holding a word", chat_field_with_text, CARET_REST_SECONDS


def bare_reference(h, seconds, field, settle=None):
    """The same figure for a bare WebKitGTK window with a static page
    (bench_bare_webview beside the program), when it is built: nothing
    focused (`field` None), or a text field clicked, "empty" (focused by
    the page's script at its start, as the program's message field) or
    holding a word ("text"); its caret settled after the blink timeout, as
    the program's.
    `settle`: seconds from its start to the measure (default: settled).
    Returns (line, total) or None."""
    bare = os.path.join(os.path.dirname(os.path.abspath(harness.ARGS.binary)), "src", "bench_bare_webview")
    if not os.access(bare, os.X_OK):
        return None
    proc = subprocess.Popen([harness.ARGS.xvfb_run, "-a", "-s", "-screen 0 1280x900x24", bare]
                            + ({"empty": ["--empty-field"], "text": ["--text-field"]}.get(field, [])), env=h.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    program = harness.ARGS.binary
    try:
        harness.ARGS.binary = bare
        only_session(proc.pid)
        # Settled as the program is before its figures: on a busy machine the
        # page's start-up (its processes, the first layout) ran into a
        # measurement taken five seconds after the start.
        started = time.time()
        time.sleep(settle if settle is not None else float(os.environ.get("IDLE_BARE_SETTLE", "20")))
        label = "bare WebKitGTK page (reference), nothing focused"
        if settle is not None:
            label += f", {settle:.0f} s after its start"
        if field:
            # The field lies at the window's top left; the window at the screen's.
            clicked = x_click(100, 60)
            label = (f"bare WebKitGTK page (reference), {BARE_FIELDS[field]} focused"
                     + ("" if clicked else " (not clicked)"))
            time.sleep(CARET_REST_SECONDS)
        total, parts = idle_cpu(seconds)
        if settle is None:
            label += f", {time.time() - started - seconds:.0f} s after its start"
        return idle_text(label, seconds, total, parts), total
    finally:
        harness.ARGS.binary = program
        os.killpg(proc.pid, 15)
        proc.wait()


def pss_bytes(pid):
    """A process's proportional share of memory (a shared page split among
    the processes mapping it), 0 when unknown."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except (OSError, IndexError, ValueError):
        pass
    return 0


def memory_text():
    """The memory of the program's processes now: resident by kind (a shared
    page counts in each process mapping it), and their proportional share."""
    pids = test_terminal.program_pids()
    webs = sum(1 for pid in pids if test_terminal.process_kind(pid) == "web")
    pss = sum(pss_bytes(pid) for pid in pids)
    return (f"memory (RSS) {test_terminal.memory_text(test_terminal.rss_by_kind())} in {webs} web process(es), "
            f"proportional {pss / 1e6:.0f} MB")


def idle_text(label, seconds, total, parts):
    detail = ", ".join(f"{n} {p:.2f}%" for n, p in sorted(parts.items(), key=lambda x: -x[1]) if p > 0)
    return f"idle CPU, {label}, {seconds:.0f} s: {total:.2f}% of a core ({detail or 'nothing'})"


# The bare page's text fields, and each state's bare page state: nothing
# focused (None), an empty field or one holding text focused.
BARE_FIELDS = {"empty": "an empty text field", "text": "a text field holding a word"}
BARE_STATE = {"chat, nothing focused": None, "chat, message field focused": "empty",
              "chat again, message field focused": "empty",
              "chat again, message field focused holding a word": "text",
              # The terminal's keyboard is an empty text field of its own.
              "shell tab, terminal focused": "empty", "browser tab, address field focused": "text",
              "chat again, nothing focused": None}


def run_bench(h, stand_in):
    prepare_home(h, stand_in)
    # The desktop's own caret settings, when asked for ("key=value;key=value").
    desktop = [kv.strip() for kv in os.environ.get("IDLE_GTK_SETTINGS", "").split(";") if kv.strip()]
    if desktop:
        os.makedirs(os.path.join(h.home, ".config", "gtk-3.0"), exist_ok=True)
        with open(os.path.join(h.home, ".config", "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\n" + "".join(kv + "\n" for kv in desktop))
    seconds = float(os.environ.get("IDLE_SECONDS", "60"))
    wanted = [w.strip() for w in os.environ.get("IDLE_STATES", "").split(",") if w.strip()]
    only_session(h.driver.proc.pid)
    started = time.time()
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)
    time.sleep(3)
    print(f"load average: {open('/proc/loadavg').read().split()[:3]}", flush=True)
    figures = {}
    after_start = {}
    for label, reach, settle in states():
        if wanted and label.split(",")[0].split()[0] not in wanted:
            continue
        reach(s)
        time.sleep(settle)
        after_start[label] = time.time() - started
        total, parts = idle_cpu(seconds)
        figures[label] = total
        print(f"{idle_text(label, seconds, total, parts)}, from {after_start[label]:.0f} s after the start; "
              f"focus: {focused(s)}; {memory_text()}", flush=True)
    print(f"load average: {open('/proc/loadavg').read().split()[:3]}", flush=True)
    s.quit_app()
    if wanted and "bare" not in wanted:
        return
    bare = {}
    for field in (None, "empty", "text"):
        reference = bare_reference(h, seconds, field)
        if reference:
            print(reference[0], flush=True)
            bare[field] = reference[1]
    # The first minute: the bare page measured as long after its own start
    # as the program's first figure was.
    first = after_start.get("chat, nothing focused")
    bare_first = bare_reference(h, seconds, None, settle=first) if first is not None else None
    if bare_first:
        print(bare_first[0], flush=True)
    if first is not None and bare_first and bare.get(None):
        print(f"  first minute after the start (chat, nothing focused): "
              f"{figures['chat, nothing focused']:.2f}%, {figures['chat, nothing focused'] / max(bare_first[1], 0.01):.2f}x "
              f"the bare page as long after its start ({bare_first[1]:.2f}%), "
              f"{figures['chat, nothing focused'] / max(bare[None], 0.01):.2f}x the settled bare page ({bare[None]:.2f}%)",
              flush=True)
    settled = figures.get("chat again, nothing focused")
    if settled is not None and bare.get(None):
        print(f"  settled, {after_start['chat again, nothing focused']:.0f} s after the start (chat again, nothing "
              f"focused): {settled:.2f}%, {settled / max(bare[None], 0.01):.2f}x the settled bare page "
              f"({bare[None]:.2f}%)", flush=True)
    # Against the bare page in the same state (goal: under 2x).
    for label, total in figures.items():
        field = BARE_STATE.get(label)
        reference = bare.get(field)
        if reference:
            print(f"  {label}: {total:.2f}%, {total / max(reference, 0.01):.2f}x the bare page with "
                  f"{BARE_FIELDS[field] + ' focused' if field else 'nothing focused'} ({reference:.2f}%)"
                  f" (goal: under 2x)", flush=True)


def main():
    os.environ[KEY_ENV] = "e2e-secret-key"
    os.environ["TARNEL_DIALOG_ANSWERS"] = os.path.join(harness.scratch_dir("tarnel-idle-"), "answers.json")
    with open(os.environ["TARNEL_DIALOG_ANSWERS"], "w") as f:
        json.dump({"message": True}, f)
    stand_in = StandIn()
    try:
        harness.main(lambda h: run_bench(h, stand_in), done_text=None)
    finally:
        stand_in.close()


if __name__ == "__main__":
    main()
