#!/usr/bin/env python3
"""The real window walked through as a first-time user would, with the
keyboard only where a keyboard user would: dialogs keep the focus and leave
the tool mode alone, Escape closes them, a message the provider refuses is
marked failed with the provider's own words, the model selector marks a model
without a key, the start-up loads the skills without an error, the licences
list holds no build tools, and at the smallest window the tab bar and the
wiki's controls fit, and the pane separator shows its resize cursor without
restyling the page. Screenshots in light, dark and Chinese and at 900x600 and
800x600 go to the output folder.
The provider is a stand-in on 127.0.0.1 that refuses every key.
"""
import http.server
import json
import math
import os
import shutil
import tempfile
import threading
import time

import harness
from harness import check, click, click_text, type_into, text_of, wait_until, press, pointer, pointer_to, shot, TAB, ESCAPE, TERMINAL

KEY_ENV = "TARNEL_E2E_WALK_KEY"
UNSET_ENV = "TARNEL_E2E_WALK_UNSET_KEY"
# A model without a key: a blank setting (a name of no set variable is taken
# for the key itself, so only a blank one is missing).
PROVIDER_MESSAGE = "Incorrect API key provided: e2e-***-key. You can find your API key at the provider's site."


class RefusingProvider:
    """Answers every chat request as a provider does a wrong key: 401 with a JSON error."""

    def __init__(self):
        self.requests = 0
        # Seconds the next answer waits before refusing (then back to none).
        self.delay_next = 0.0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                outer.requests += 1
                delay, outer.delay_next = outer.delay_next, 0.0
                time.sleep(delay)
                body = json.dumps({"error": {"message": PROVIDER_MESSAGE, "type": "invalid_request_error",
                                             "code": "invalid_api_key"}}).encode()
                self.send_response(401)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def model_entry(model_id, port, key_env):
    return {"id": model_id, "name": model_id, "base_url": f"http://127.0.0.1:{port}/v1",
            "api_key_env": key_env, "api_type": "openai-completions", "reasoning": False, "vision": False,
            "input": ["text"], "cost": {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0},
            "context_window": 64000, "max_tokens": 4096}


def focus_in(s, css):
    return s.script("const d = document.querySelector(arguments[0]);"
                    "return !!(d && d.contains(document.activeElement) && document.activeElement !== document.body);",
                    css)


def mode(s):
    return text_of(s, "[data-testid=status-mode]")


def open_from_menu(s, menu, entry):
    click(s, f"[data-testid=menu-{menu}]")
    # The dropdown is drawn after the click (later still after a language
    # switch on a busy machine): its entry is waited for, not looked up once.
    return bool(wait_until(lambda: click_text(s, "[data-testid=menu-dropdown] button", entry), 10))


def resize(s, width, height):
    s.cmd("POST", "/window/rect", {"width": width, "height": height})
    wait_until(lambda: s.script("return window.innerWidth <= arguments[0];", width), 10)
    s.script("return new Promise(r => setTimeout(() => r(true), 400));")


def overflow_report(s):
    """What sticks out sideways: the tab bar's scrolling, and visible buttons past their pane's right edge."""
    return s.script("""
        const out = [];
        const bar = document.querySelector('.workspace-tabbar');
        if (bar && bar.scrollWidth > bar.clientWidth + 1) out.push('tab bar scrolls ' + bar.scrollWidth + '>' + bar.clientWidth);
        const pane = document.querySelector('[data-testid=workspace-tabs-panel]');
        if (pane) {
          const edge = pane.getBoundingClientRect().right + 1;
          for (const b of pane.querySelectorAll('button')) {
            const r = b.getBoundingClientRect();
            if (r.width > 0 && r.height > 0 && r.right > edge) out.push('button "' + (b.textContent || b.title).trim() + '" ends at ' + Math.round(r.right) + ' > ' + Math.round(edge));
          }
        }
        return out;
    """)


# Every style rule the page holds, as a count and a total length (the page's sheets and the
# ones scripts adopt).
PAGE_RULES = """
    let count = 0, length = 0;
    for (const sheet of [...document.styleSheets, ...(document.adoptedStyleSheets || [])]) {
      let rules;
      try { rules = sheet.cssRules; } catch (e) { continue; }
      for (const r of rules) { count++; length += r.cssText.length; }
    }
    return [count, length, (document.adoptedStyleSheets || []).map(s => [...s.cssRules].map(r => r.cssText).join(' '))];
"""


def separator_walk(s):
    """The pane separator, pointed at and dragged: the resize cursor shows over the strip it is
    grabbed from and, during a drag, wherever the pointer runs ahead; and no style rule is added
    to the page for it (a rule for every element restyles the whole page, seconds over a long
    conversation)."""
    before = s.script(PAGE_RULES)
    left, right, top, bottom = s.script(
        "const r = document.querySelector('.workspace-separator').getBoundingClientRect();"
        "return [r.left, r.right, r.top, r.bottom];")
    y = top + (bottom - top) / 4  # clear of the hide buttons in its middle
    seen = "return document.querySelector('.workspace-separator').getAttribute('data-separator');"
    cursor = "const e = document.elementFromPoint(arguments[0], arguments[1]); return e && getComputedStyle(e).cursor;"
    # The library's grab strip reaches 2.5 px past either side of the 5 px separator.
    for x, grabbed in [((left + right) / 2, True), (math.ceil(left) - 2, True), (math.floor(right) + 1, True),
                       (math.floor(left) - 4, False), (math.ceil(right) + 4, False)]:
        pointer(s, pointer_to(x, y))
        state = wait_until(lambda: s.script(seen) in (("hover",) if grabbed else ("inactive", "focus")), 5)
        check(state, f"at x={x} (separator {left:.1f}-{right:.1f}) the separator is {'' if grabbed else 'not '}"
                     f"pointed at: {s.script(seen)}")
        shown = s.script(cursor, x, y)
        check((shown == "col-resize") == grabbed, f"at x={x} the pointer shows {shown}")
        after = s.script(PAGE_RULES)
        check(after[:2] == before[:2], f"at x={x} the page holds the style rules it held: {before[:2]} -> {after}")
    start = (left + right) / 2
    width = s.script("return window.innerWidth;")
    pointer(s, pointer_to(start, y), {"type": "pointerDown", "button": 0}, pointer_to(width - 20, y, 300))
    held = s.script("const r = document.querySelector('.workspace-separator').getBoundingClientRect(); return r.left;")
    shown = s.script(cursor, width - 20, y)
    check(held > left + 50 and held < width - 200, f"the dragged separator follows to its pane's limit: {left:.0f} -> {held:.0f}")
    check(shown == "col-resize", f"during the drag, the pointer past the separator's limit shows {shown}")
    after = s.script(PAGE_RULES)
    check(after[:2] == before[:2], f"dragging the separator adds no style rule to the page: {before[:2]} -> {after}")
    pointer(s, pointer_to(start, y, 300), {"type": "pointerUp", "button": 0}, pointer_to(width - 20, y))
    back = s.script("const r = document.querySelector('.workspace-separator').getBoundingClientRect(); return r.left;")
    shown = s.script(cursor, width - 20, y)
    check(abs(back - left) < 1.5, f"dragged back, the separator is where it was: {left:.1f} -> {back:.1f}")
    check(shown != "col-resize", f"after the drag, the pointer over the chat shows {shown}")
    # A press and release on a hide button is still its click (the separator turns active under it).
    bx, by = s.script("const r = document.querySelector('[data-testid=workspace-hide-chat]').getBoundingClientRect();"
                      "return [r.left + r.width / 2, r.top + r.height / 2];")
    pointer(s, pointer_to(bx, by), {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0})
    check(wait_until(lambda: s.script("return !!document.querySelector('[data-testid=workspace-show-chat]');"), 5),
          "a click on the separator's hide button hides the chat")
    s.cmd("DELETE", "/actions")
    click(s, "[data-testid=workspace-show-chat]")
    check(wait_until(lambda: s.script("return !!document.querySelector('.workspace-separator');"), 5),
          "and the chat shows again beside the separator")
    s.script("document.activeElement && document.activeElement.blur(); return true;")


# Every dialog of the menus: (menu, entry, the dialog's test id).
DIALOGS = [
    ("session", "New", "new-session-dialog"),
    ("session", "Load...", "session-selector"),
    ("session", "Tree", "session-tree"),
    ("session", "Session Info", "session-info"),
    ("skill", "New Skill", "new-skill-dialog"),
    ("task", "New Task", "task-dialog"),
    ("settings", "Select Model...", "model-selector"),
    ("settings", "New Model...", "model-config-dialog"),
    ("settings", "Set Proxy...", "proxy-dialog"),
    ("settings", "Feishu Settings...", "feishu-dialog"),
    ("settings", "Memory Management...", "memory-dialog"),
    ("help", "Keyboard Shortcuts", "help-dialog"),
    ("help", "Open Source Licenses", "credits-dialog"),
    ("help", "About", "help-dialog"),
    ("help", "Debug Logs", "log-panel"),
]


def walk_every_dialog(s):
    """Each dialog from its menu, by keyboard: the focus lands inside, Tab
    (and Shift+Tab) keeps it there and leaves the mode alone, Escape closes."""
    for menu, entry, testid in DIALOGS:
        before = mode(s)
        check(open_from_menu(s, menu, entry), f"the {menu} menu opens {entry}")
        inside = wait_until(lambda: focus_in(s, f"[data-testid={testid}]"), 5)
        check(inside, f"{entry} opens with the focus inside it")
        for i in range(14):
            press(s, TAB, shift=(i % 5 == 4))
        check(mode(s) == before, f"Tabs inside {entry} leave the mode as it was: {before} -> {mode(s)}")
        # The log panel is a side panel, not modal: Tab may leave it.
        if testid != "log-panel":
            check(focus_in(s, f"[data-testid={testid}]"), f"the focus is still inside {entry} after the Tabs")
            # Shift+Tab on the first control wraps to the last one.
            s.script("""const d = document.querySelector(arguments[0]);
                const all = [...d.querySelectorAll('input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])')]
                  .filter(e => e.getClientRects().length > 0);
                all[0].focus(); return true;""", f"[data-testid={testid}]")
            press(s, TAB, shift=True)
            check(mode(s) == before and focus_in(s, f"[data-testid={testid}]"),
                  f"Shift+Tab on the first control of {entry} stays inside")
        press(s, ESCAPE)
        check(wait_until(lambda: text_of(s, f"[data-testid={testid}]") is None, 5), f"Escape closes {entry}")

    # A menu that is open takes Tab as a move through its entries, never as the mode key.
    s.script("document.activeElement && document.activeElement.blur(); return true;")
    click(s, "[data-testid=menu-settings]")
    wait_until(lambda: text_of(s, "[data-testid=menu-dropdown]") is not None, 5)
    before = mode(s)
    for _ in range(3):
        press(s, TAB)
    check(mode(s) == before, f"Tab with a menu open leaves the mode alone: {before} -> {mode(s)}")
    press(s, ESCAPE)
    check(wait_until(lambda: text_of(s, "[data-testid=menu-dropdown]") is None, 5), "Escape closes the open menu")


def model_dialogs(s):
    """Edit says edit; a duplicate add says why where the user looks."""
    check(open_from_menu(s, "settings", "Select Model..."), "the settings menu opens the model selector")
    rows = wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=model-row]').length === 2;"), 10)
    check(rows, "the selector lists the two models")
    if not rows:
        return
    s.script("document.querySelector('[data-testid=model-row] button[title=Edit]').click(); return true;")
    title = wait_until(lambda: text_of(s, "[data-testid=model-config-dialog] h2"), 5)
    check(title == "Edit Model", f"the edit dialog's header says edit: {title!r}")
    wait_until(lambda: focus_in(s, "[data-testid=model-config-dialog]"), 5)
    check(focus_in(s, "[data-testid=model-config-dialog]"), "the edit dialog takes the focus")
    press(s, ESCAPE)
    check(wait_until(lambda: text_of(s, "[data-testid=model-config-dialog]") is None, 5), "Escape closes the edit dialog")

    check(open_from_menu(s, "settings", "New Model..."), "the settings menu opens New Model")
    title = wait_until(lambda: text_of(s, "[data-testid=model-config-dialog] h2"), 5)
    check(title == "Add Model", f"the add dialog's header says add: {title!r}")
    for name, value in [("provider", "standin"), ("id", "walk-model"), ("baseUrl", "http://127.0.0.1:9/v1"),
                        ("apiKeyEnv", KEY_ENV)]:
        type_into(s, f"[data-testid=model-config-dialog] input[name={name}]", value)
    wait_until(lambda: s.script("return document.querySelector('[data-testid=model-config-dialog] input[name=apiKeyEnv]').value;") == KEY_ENV, 5)
    # Enter in the first field submits, as a keyboard user does.
    s.script("document.querySelector('[data-testid=model-config-dialog] input[name=provider]').focus(); return true;")
    # The field scrolls into view as it takes the focus; the user reads it before pressing Enter.
    s.script("return new Promise(r => setTimeout(() => r(true), 500));")
    press(s, "\ue007")
    reason = """
        const e = document.querySelector('[data-testid=model-error]');
        if (!e) return null;
        const r = e.getBoundingClientRect(), box = e.closest('.dialog-box').getBoundingClientRect();
        return {text: e.textContent, seen: r.top >= box.top && r.bottom <= box.bottom - 1};"""
    wait_until(lambda: (s.script(reason) or {}).get("seen"), 10)
    error = s.script(reason)
    check(error and "already exists" in error["text"] and error["seen"],
          f"a duplicate add shows its reason in view: {error}")
    shot(s, f"e2e-walk-model-duplicate-{s.script('return window.innerWidth;')}.png")
    press(s, ESCAPE)
    check(wait_until(lambda: text_of(s, "[data-testid=model-config-dialog]") is None, 5), "Escape closes New Model")


def run(h, provider):
    agent_dir = os.path.join(h.home, ".tarnel", "agent")
    os.makedirs(agent_dir, exist_ok=True)
    with open(os.path.join(agent_dir, "models.json"), "w") as f:
        json.dump({"providers": {"standin": {"models": [model_entry("walk-model", provider.port, KEY_ENV),
                                                        model_entry("keyless-model", provider.port, "")]}}}, f)
    with open(os.path.join(agent_dir, "settings.json"), "w") as f:
        json.dump({"active_provider": "standin", "active_model": "walk-model",
                   "active_api_type": "openai-completions", "theme": "light", "language": "en"}, f)
    skill = os.path.join(agent_dir, "skills", "walk-skill", "SKILL.md")
    os.makedirs(os.path.dirname(skill), exist_ok=True)
    with open(skill, "w") as f:
        f.write("---\nname: walk-skill\ndescription: A skill of the walk\n---\nDo it.\n")

    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    resize(s, 1280, 860)
    wait_until(lambda: mode(s) == "BUILD", 20)

    # --- start-up: the skills are listed without an error on the way ---
    check(open_from_menu(s, "help", "Debug Logs"), "the help menu opens the debug logs")
    logs = wait_until(lambda: text_of(s, "[data-testid=log-panel]"), 10) or ""
    check("Event listeners ready" in logs and "Failed to load skills" not in logs,
          f"start-up loads the skills without a failure: {logs[:300]!r}")
    press(s, ESCAPE)
    check(wait_until(lambda: text_of(s, "[data-testid=log-panel]") is None, 5), "Escape closes the debug logs")

    # Menus, dialogs and the model picker neither rewrite nor take out a style sheet (either
    # restyles the whole page, seconds beside a long conversation).
    harness.sheets_gone(s, True)
    walk_every_dialog(s)
    model_dialogs(s)
    gone = harness.sheets_gone(s)
    check(not gone, f"the menus and dialogs leave the page's style sheets as they were: {gone}")

    # --- the licences list what the program ships and links ---
    check(open_from_menu(s, "help", "Open Source Licenses"), "the help menu opens the licences")
    names = wait_until(lambda: s.script("return [...document.querySelectorAll('.credits-name')].map(e => e.firstChild.textContent);"), 10) or []
    tools = [n for n in names if n in ("build-essential", "cmake", "ccache", "git", "ninja-build", "vite", "vitest", "libgtest-dev")]
    dev = [n for n in names if n.endswith("-dev")]
    check(names and "react" in names and "libcurl4" in names and not tools and not dev,
          f"the licences list the linked and shipped packages only (build tools found: {tools}, development packages: {dev})")
    wait_until(lambda: focus_in(s, "[data-testid=credits-dialog]"), 5)
    check(focus_in(s, "[data-testid=credits-dialog]"), "the licences dialog takes the focus")
    press(s, ESCAPE)
    check(wait_until(lambda: text_of(s, "[data-testid=credits-dialog]") is None, 5), "Escape closes the licences")

    # --- a dialog keeps Tab inside and leaves the tool mode alone ---
    check(open_from_menu(s, "task", "New Task"), "the task menu opens New Task")
    wait_until(lambda: focus_in(s, "[data-testid=task-dialog]"), 5)
    check(focus_in(s, "[data-testid=task-dialog]"), "New Task opens with the focus on its first field")
    for i in range(25):
        press(s, TAB, shift=(i % 4 == 3))
    check(mode(s) == "BUILD", f"25 Tabs inside New Task leave the mode as it was: {mode(s)}")
    check(focus_in(s, "[data-testid=task-dialog]"), "the focus is still inside New Task")
    ring = s.script("const e = document.activeElement; const st = getComputedStyle(e);"
                    "return st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) > 0 || st.boxShadow !== 'none';")
    check(ring, "the focused control shows a focus ring")
    s.script("return new Promise(r => setTimeout(() => r(true), 500));")
    shot(s, "e2e-walk-task-dialog-focus.png")
    press(s, ESCAPE)
    check(wait_until(lambda: text_of(s, "[data-testid=task-dialog]") is None, 5), "Escape closes New Task")

    check(open_from_menu(s, "settings", "New Model..."), "the settings menu opens New Model")
    wait_until(lambda: focus_in(s, "[data-testid=model-config-dialog]"), 5)
    for _ in range(20):
        press(s, TAB)
    check(mode(s) == "BUILD" and focus_in(s, "[data-testid=model-config-dialog]"),
          "Tab walks New Model (its API type select too) without switching the mode")
    press(s, ESCAPE)
    check(wait_until(lambda: text_of(s, "[data-testid=model-config-dialog]") is None, 5), "Escape closes New Model")

    for menu, entry, testid in [("settings", "Set Proxy...", "proxy-dialog"), ("session", "Tree", "session-tree"),
                                ("settings", "Memory Management...", "memory-dialog")]:
        check(open_from_menu(s, menu, entry), f"the {menu} menu opens {entry}")
        wait_until(lambda: focus_in(s, f"[data-testid={testid}]"), 5)
        check(focus_in(s, f"[data-testid={testid}]"), f"{entry} takes the focus")
        press(s, ESCAPE)
        check(wait_until(lambda: text_of(s, f"[data-testid={testid}]") is None, 5), f"Escape closes {entry}")

    # On the page body (nothing focused) Tab still switches the mode; in the
    # chat input it moves the focus on, as in any other field.
    s.script("document.activeElement && document.activeElement.blur(); return true;")
    press(s, TAB)
    check(wait_until(lambda: mode(s) == "PLAN", 5), "Tab on the page body switches to PLAN")
    s.script("document.activeElement && document.activeElement.blur(); return true;")
    press(s, TAB)
    check(wait_until(lambda: mode(s) == "BUILD", 5), "Tab on the page body switches back to BUILD")
    s.script("document.getElementById('message-input').focus(); return true;")
    press(s, TAB)
    moved = wait_until(lambda: s.script("return document.activeElement !== document.getElementById('message-input');"), 5)
    check(moved and mode(s) == "BUILD", f"Tab in the chat input moves the focus on and leaves the mode: {mode(s)}")

    # --- the model selector marks the model without a key ---
    check(open_from_menu(s, "settings", "Select Model..."), "the settings menu opens the model selector")
    rows = wait_until(lambda: s.script("""
        const rows = [...document.querySelectorAll('[data-testid=model-row]')];
        return rows.length === 2 ? rows.map(r => [r.querySelector('strong').textContent, !!r.querySelector('[data-testid=key-missing]')]) : null;"""), 10)
    check(rows == [["walk-model", False], ["keyless-model", True]], f"the selector marks the keyless model: {rows}")
    shot(s, "e2e-walk-model-selector.png")
    press(s, ESCAPE)

    # --- a refused message is marked failed with the provider's words, once ---
    type_into(s, "#message-input", "hello there")
    press(s, "\ue007")
    failed = wait_until(lambda: s.script(
        "return [...document.querySelectorAll('[data-testid=message-failed]')].map(e => e.textContent);"), 30)
    check(failed == [f"Failed: {PROVIDER_MESSAGE}"], f"the failed turn says why, once: {failed}")
    check(s.script("return document.getElementById('message-input').value;") == "",
          "the sent text is not put back into the input")
    check(not s.script("return [...document.querySelectorAll('[data-testid=message-assistant]')].some(e => e.textContent.includes('Thinking...'));"),
          "no Thinking... stays on the failed turn")
    status_text = text_of(s, "[data-testid=status-text]") or ""
    check("LLM request failed: LLM request failed" not in status_text, f"the status bar says each layer once: {status_text!r}")
    shot(s, "e2e-walk-failed-message-light.png")

    # A message sent while another is answered waits in the queue; when its
    # own run is refused it is marked failed too, and the first one as well.
    provider.delay_next = 3.0
    type_into(s, "#message-input", "slow one")
    press(s, "\ue007")
    running = wait_until(lambda: s.script("return !!document.querySelector('[data-testid=stop-button]');"), 5)
    check(running, "the slow answer runs")
    type_into(s, "#message-input", "queued one")
    press(s, "\ue007")
    check(wait_until(lambda: s.script("return !!document.querySelector('.message-queued');"), 3),
          "the second message waits in the queue")
    marks = wait_until(lambda: (lambda m: m if len(m) == 3 else None)(s.script("""
        return [...document.querySelectorAll('[data-testid=message-user]')].filter(u => u.querySelector('[data-testid=message-failed]'))
          .map(u => [u.textContent.includes('slow one') ? 'slow' : u.textContent.includes('queued one') ? 'queued' : 'first',
                     u.querySelectorAll('[data-testid=message-failed]').length,
                     u.querySelector('[data-testid=message-failed]').textContent]);""")), 30)
    check(marks and sorted(m[0] for m in marks) == ["first", "queued", "slow"]
          and all(m[1] == 1 and m[2] == f"Failed: {PROVIDER_MESSAGE}" for m in marks),
          f"the queued message's refused run is marked failed with the provider's words, once: {marks}")
    shot(s, "e2e-walk-failed-queued-light.png")

    # --- the pane separator: its resize cursor restyles nothing else ---
    separator_walk(s)

    # --- dark, then Chinese ---
    check(open_from_menu(s, "mode", "Dark Theme"), "the mode menu switches to the dark theme")
    wait_until(lambda: not s.script("return document.documentElement.classList.contains('light');"), 5)
    shot(s, "e2e-walk-dark.png")
    check(open_from_menu(s, "mode", "中文"), "the mode menu switches to Chinese")
    wait_until(lambda: text_of(s, "[data-testid=menu-help]") == "帮助", 5)
    # The failed answer left the agent in its error state: named in Chinese too.
    agent_state = wait_until(lambda: text_of(s, "[data-testid=status-agent]") == "错误" or None, 5)
    check(agent_state, f"the agent state chip is Chinese: {text_of(s, '[data-testid=status-agent]')!r}")
    check(open_from_menu(s, "settings", "新建模型..."), "新建模型 opens in Chinese")
    fits = wait_until(lambda: s.script("""
        const box = document.querySelector('[data-testid=model-config-dialog] .dialog-box');
        if (!box) return null;
        const b = box.getBoundingClientRect();
        const out = [];
        for (const el of box.querySelectorAll('button, input, select')) {
          const r = el.getBoundingClientRect();
          if (r.width === 0) continue;
          if (r.right > b.right + 1 || r.left < b.left - 1 || r.bottom > b.bottom + 1) out.push(el.outerHTML.slice(0, 60));
        }
        const form = box.querySelector('form');
        if (form && form.scrollWidth > form.clientWidth + 1) out.push('form scrolls sideways');
        return {out};"""), 5)
    check(fits and fits["out"] == [], f"every control of the Chinese model dialog is inside it: {fits}")
    shot(s, "e2e-walk-zh-model-dialog-dark.png")
    press(s, ESCAPE)
    check(open_from_menu(s, "mode", "浅色主题"), "back to the light theme in Chinese")
    check(open_from_menu(s, "session", "新建"), "新建会话 opens")
    tool_names = wait_until(lambda: s.script(
        "return [...document.querySelectorAll('[data-testid^=tool-]')].map(e => e.textContent + '|' + e.title);"), 5) or []
    check(tool_names and all(not any(w in n for w in ("Read", "file contents", "Browse")) for n in tool_names),
          f"the tool names and descriptions are Chinese: {tool_names[:3]}")
    shot(s, "e2e-walk-zh-new-session-light.png")
    press(s, ESCAPE)
    # The session tree in Chinese: one column for the linear chat, the current badge whole.
    check(open_from_menu(s, "session", "树形结构"), "树形结构 opens")
    tree = wait_until(lambda: s.script("""
        const rows = [...document.querySelectorAll('[data-testid=session-tree] .tree-node')];
        const badge = document.querySelector('[data-testid=session-tree] .badge');
        if (!rows.length || !badge) return null;
        return {indents: [...new Set(rows.map(r => r.style.paddingLeft))], badge: badge.textContent,
                whole: badge.scrollWidth <= badge.clientWidth && badge.getBoundingClientRect().width >= badge.scrollWidth};"""), 10)
    check(tree and len(tree["indents"]) == 1 and tree["badge"] == "当前" and tree["whole"],
          f"the linear tree is one column and its current badge is whole: {tree}")
    shot(s, "e2e-walk-zh-session-tree.png")
    press(s, ESCAPE)

    # --- the smallest windows ---
    for width, height in [(900, 600), (800, 600)]:
        resize(s, width, height)
        if width == 900:
            check(open_from_menu(s, "mode", "English"), "back to English for the model dialogs")
            model_dialogs(s)
            check(open_from_menu(s, "mode", "中文"), "and to Chinese again")
        if width == 800:
            # The smallest window in the dark theme too.
            check(open_from_menu(s, "mode", "深色主题"), "the mode menu switches to the dark theme in Chinese")
        for tab in ["shell", "browser", "editor", "skills", "tasks", "wiki"]:
            click(s, f"[data-testid=workspace-tab-{tab}]")
            s.script("return new Promise(r => setTimeout(() => r(true), 300));")
            report = overflow_report(s)
            check(report == [], f"at {width}x{height} the {tab} tab fits its pane: {report}")
            if tab == "shell":
                # The panel's own texts follow the interface's language. The
                # terminal's lines are its history: its greeting stays in the
                # language the terminal first opened in (the Shell tab shows at
                # start-up, in English here), so it is checked only as written
                # by a terminal that opened in Chinese.
                header = wait_until(lambda: s.script(
                    "const h = document.querySelector('[data-testid=terminal-panel] .terminal-header');"
                    "const c = document.querySelector('[data-testid=terminal-clear]');"
                    "return h && h.textContent.includes('终端') && c && c.title ? h.textContent + '|' + c.title : null;"), 10)
                check(header and not any(w in header for w in ["Shell", "Idle", "Clear"]),
                      f"the terminal panel's own texts are Chinese: {header!r}"[:200])
                rows = wait_until(lambda: s.script(
                    f"const r = {TERMINAL}.querySelector('.xterm-rows');"
                    "return r && /Connecting|正在连接/.test(r.textContent) ? r.textContent : null;"), 10) or ""
                if rows and "Connecting" not in rows:
                    check("正在连接共享终端会话" in rows, f"the terminal greets in Chinese: {rows!r}"[:200])
                shot(s, f"e2e-walk-{width}x{height}-zh-shell.png")
        for view in ["graph", "review"]:
            if click_text(s, "[data-testid=wiki-view-tabs] button", {"graph": "图谱", "review": "审阅"}[view]) or \
                    s.script("const b = document.querySelector('[data-testid=wiki-view-tab-' + arguments[0] + ']'); if (b) b.click(); return !!b;", view):
                s.script("return new Promise(r => setTimeout(() => r(true), 400));")
                width_px = s.script("const m = document.querySelector('.wiki-main'); return m ? Math.round(m.getBoundingClientRect().width) : 0;")
                check(width_px >= 300, f"at {width}x{height} the wiki {view} view has room: {width_px}px")
                if view == "graph":
                    chips = s.script("return [...document.querySelectorAll('.wiki-graph-row .wiki-chip')].map(e => e.textContent.trim());") or []
                    check("页面链接" in chips and not any(c in chips for c in ("page_link", "embed", "contains")),
                          f"the graph's reference kinds are Chinese: {chips[:8]}")
                shot(s, f"e2e-walk-{width}x{height}-wiki-{view}.png")
        shot(s, f"e2e-walk-{width}x{height}-zh.png")


def main():
    os.environ[KEY_ENV] = "e2e-secret-key"
    os.environ.pop(UNSET_ENV, None)
    wiki = tempfile.mkdtemp(prefix="tarnel-e2e-walk-wiki-")
    harness.write_pages(wiki, {"pages/start.md": "# Start\n\nSee [[other]].\n", "pages/other.md": "# Other\n\nBack to [[start]].\n"})
    # The harness hands its environment to the driver, which starts the program.
    os.environ["MAVO_WIKI_ROOT"] = wiki
    provider = RefusingProvider()
    try:
        harness.main(lambda h: run(h, provider), done_text="all checks passed")
    finally:
        provider.close()
        shutil.rmtree(wiki, ignore_errors=True)


if __name__ == "__main__":
    main()
