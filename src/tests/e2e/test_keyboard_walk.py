#!/usr/bin/env python3
"""The real window used with the keyboard alone, from start-up: Tab and
Shift+Tab reach the menu bar, every tab and the panels and never switch the
tool mode; each menu opens from its button, is walked with the arrow keys and
left with Escape; every dialog opens from its entry, closes on Escape and
gives the focus back to the chat input, and the next Tab moves on. The Shell
tab's terminal keeps Tab for the shell and is left with Ctrl+Tab and
Ctrl+Shift+Tab. Escape inside a dialog while an answer streams closes the
dialog and leaves the answer running; Escape in the terminal goes to the
editor running there and leaves the answer running too. A failed turn stays marked, as text,
after the page is loaded again. A list nested 40 deep scrolls inside its
message. The wiki's views keep their main column at 800x600 in English and in
Chinese. Screenshots go to the output folder.
The provider is a stand-in on 127.0.0.1.
"""
import http.server
import json
import os
import shutil
import tempfile
import threading
import time

import harness
from harness import check, text_of, wait_until, press, shot, TAB, ESCAPE, ENTER, TERMINAL

KEY_ENV = "TARNEL_E2E_KEYS_KEY"
DOWN, UP = "\ue015", "\ue013"
DEEP_LIST = "".join("  " * i + f"- level {i}\n" for i in range(40))
# A refusal the agent does not try again (a 502, or any error text naming
# one, is retried for about a minute and a half before the turn fails).
# The slow answer's length: long enough to outlast the keys pressed while it runs.
WORDS = 4000
LAST_WORD = f"word{WORDS - 1}"
HTML_ERROR = '<html><body><h1>Internal error</h1><a href="http://127.0.0.1:9/">proxy home</a> {{ broken }}</body></html>'


class Provider:
    """A chat-completions stand-in, answering by the last message: "first try"
    is refused with a 500 HTML page, "deep list" gets a list nested 40 deep at
    once, anything else a slow answer in many small pieces."""

    def __init__(self):
        self.requests = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                request = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode("utf-8", "replace")
                outer.requests += 1
                # Each request carries the conversation so far: the newest message decides.
                newest = next((m for m in ("deep list", "second try", "first try") if m in request), "")
                if newest == "first try":
                    body = HTML_ERROR.encode()
                    self.send_response(500)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                # The second answer streams slowly; later ones are a list nested 40 deep, at once.
                pieces = [DEEP_LIST] if newest == "deep list" else [f"word{i} " for i in range(WORDS)]
                try:
                    for piece in pieces:
                        chunk = {"id": "c", "object": "chat.completion.chunk", "model": "m",
                                 "choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]}
                        self.wfile.write(f"data: {json.dumps(chunk)}\n\n".encode())
                        self.wfile.flush()
                        if len(pieces) > 1:
                            time.sleep(0.05)
                    self.wfile.write(b"data: [DONE]\n\n")
                except OSError:
                    pass
                self.close_connection = True

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def mode(s):
    return text_of(s, "[data-testid=status-mode]")


def focused(s):
    """A name for the element with the focus: its test id, its id, or its tag; "body" for none."""
    return s.script("""
        const e = document.activeElement;
        if (!e || e === document.body) return 'body';
        return e.getAttribute('data-testid') || (e.id ? '#' + e.id : e.tagName.toLowerCase() + ':' + (e.textContent || '').trim().slice(0, 20));""")


def focus_in(s, css):
    return s.script("const d = document.querySelector(arguments[0]);"
                    "return !!(d && d.contains(document.activeElement) && document.activeElement !== document.body);", css)


def press_ctrl(s, key, shift=False):
    """Presses Ctrl (and Shift) with the key, as one chord."""
    mods = [harness.CTRL] + ([harness.SHIFT] if shift else [])
    seq = [{"type": "keyDown", "value": m} for m in mods]
    seq += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
    seq += [{"type": "keyUp", "value": m} for m in reversed(mods)]
    s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": seq}]})
    s.cmd("DELETE", "/actions")


def streaming(s):
    return s.script("return !!document.querySelector('[data-testid=stop-button]');")


def terminal_screen(s):
    return s.script(f"const r = {TERMINAL}.querySelector('.xterm-rows'); return r ? r.textContent : '';") or ""


def to_terminal(s):
    """Puts the focus into the Shell tab's terminal (as a click would); whether it got it."""
    return s.script(f"const t = {TERMINAL}.querySelector('textarea');"
                    f"if (!t) return false; t.focus(); return {TERMINAL}.activeElement === t;")


def send_by_keys(s, text):
    """Puts the focus on the chat input, types the text and presses Enter."""
    s.script("document.getElementById('message-input').focus(); return true;")
    harness.type_into(s, "#message-input", text)
    check(wait_until(lambda: s.script("return document.getElementById('message-input').value;") == text, 10),
          f"the chat input holds {text!r}")
    press(s, ENTER)


def walk(s, shift, count):
    """Presses Tab (or Shift+Tab) count times; the names of the elements the focus visited."""
    seen = []
    for _ in range(count):
        press(s, TAB, shift=shift)
        seen.append(focused(s))
    return seen


def tab_to(s, testid, limit=80):
    """Moves the focus with Tab or Shift+Tab (towards the element) until the element with the test id has it.
    The page body never has the focus on the way (a Tab there would be the mode key)."""
    for _ in range(limit):
        if focused(s) == testid:
            return True
        backwards = s.script("""
            const t = document.querySelector('[data-testid=' + arguments[0] + ']');
            const a = document.activeElement;
            if (!t || !a || a === document.body) return null;
            return !!(t.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING);""", testid)
        if backwards is None:
            return False
        press(s, TAB, shift=backwards)
    return focused(s) == testid


MENUS = ["file", "session", "skill", "task", "settings", "mode", "help"]
TABS = ["editor", "skills", "tasks", "shell", "wiki", "browser"]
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
]


def open_menu_by_keys(s, menu):
    """From wherever the focus is: Tab to the menu's button, Enter; the focus lands on its first entry."""
    if not tab_to(s, f"menu-{menu}"):
        return False
    press(s, ENTER)
    return bool(wait_until(lambda: s.script(
        "const m = document.querySelector('[data-testid=menu-dropdown]');"
        "return !!(m && m.contains(document.activeElement));"), 5))


def choose_by_keys(s, entry):
    """Walks the open menu with Down until the entry has the focus, then Enter."""
    for _ in range(20):
        label = s.script("const e = document.activeElement; return e && e.getAttribute('role') === 'menuitem' ? e.textContent.trim() : null;")
        if label is not None and label.replace(" ✓", "") == entry:
            press(s, ENTER)
            return True
        press(s, DOWN)
    return False


def run(h, provider):
    agent_dir = os.path.join(h.home, ".tarnel", "agent")
    os.makedirs(agent_dir, exist_ok=True)
    model = {"id": "keys-model", "name": "keys-model", "base_url": f"http://127.0.0.1:{provider.port}/v1",
             "api_key_env": KEY_ENV, "api_type": "openai-completions", "reasoning": False, "vision": False,
             "input": ["text"], "cost": {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0},
             "context_window": 64000, "max_tokens": 4096}
    with open(os.path.join(agent_dir, "models.json"), "w") as f:
        json.dump({"providers": {"standin": {"models": [model]}}}, f)
    with open(os.path.join(agent_dir, "settings.json"), "w") as f:
        json.dump({"active_provider": "standin", "active_model": "keys-model",
                   "active_api_type": "openai-completions", "theme": "light", "language": "en"}, f)

    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    s.cmd("POST", "/window/rect", {"width": 1400, "height": 900})
    wait_until(lambda: mode(s) == "BUILD", 20)
    check(wait_until(lambda: focused(s) == "#message-input", 10), f"the chat input has the focus at start-up: {focused(s)}")

    # --- Tab and Shift+Tab walk the page; the mode never changes ---
    back = walk(s, True, 60)
    forth = walk(s, False, 60)
    seen = set(back) | set(forth)
    missing = [m for m in [f"menu-{m}" for m in MENUS] + [f"workspace-tab-{t}" for t in TABS] if m not in seen]
    check(not missing, f"Tab and Shift+Tab reach every menu button and tab (missing: {missing})")
    check(mode(s) == "BUILD", f"120 Tabs from the chat input leave the mode as it was: {mode(s)}")
    shot(s, "e2e-keys-walk-1400x900.png")

    # --- every tab opens on Enter, and Tab goes on into its panel ---
    # The Shell tab comes last: its terminal takes the focus and keeps Tab for
    # the shell's completion; Ctrl+Shift+Tab and Ctrl+Tab leave it.
    for tab in [t for t in TABS if t != "shell"] + ["shell"]:
        check(tab_to(s, f"workspace-tab-{tab}"), f"Tab reaches the {tab} tab")
        press(s, ENTER)
        active = wait_until(lambda: s.script(
            "return document.querySelector('[data-testid=workspace-tab-' + arguments[0] + ']').getAttribute('aria-selected') === 'true';", tab), 5)
        check(active, f"Enter on the {tab} tab shows it")
    in_terminal = "return !!document.activeElement.closest('[data-testid=terminal-area]');"
    check(wait_until(lambda: s.script(in_terminal), 20), f"the terminal takes the focus when shown: {focused(s)}")
    check(wait_until(lambda: s.script("return !document.querySelector('[data-testid=terminal-clear]').disabled;"), 60),
          "the terminal is connected to the shell")
    hint = s.script("const h = document.getElementById('terminal-leave-hint');"
                    "return h ? [h.textContent, h.getBoundingClientRect().width > 10,"
                    " document.activeElement.getAttribute('aria-describedby')] : null;")
    check(hint and hint[1] and "Ctrl+Tab" in hint[0] and hint[2] == "terminal-leave-hint",
          f"the terminal shows and tells screen readers how to leave it: {hint}")
    shot(s, "e2e-keys-terminal-hint.png")
    marker = "kwtab"
    for key in marker:
        press(s, key)
    press(s, TAB)
    press(s, TAB, shift=True)
    check(s.script(in_terminal), f"Tab and Shift+Tab stay in the terminal: {focused(s)}")
    press_ctrl(s, TAB, shift=True)
    check(wait_until(lambda: focused(s) == "terminal-reset", 5), f"Ctrl+Shift+Tab leaves the terminal for the control before it: {focused(s)}")
    press(s, TAB)
    press(s, TAB)
    check(s.script(in_terminal), f"Tab walks back into the terminal: {focused(s)}")
    press_ctrl(s, TAB)
    check(wait_until(lambda: not s.script(in_terminal) and focused(s) != "body", 5),
          f"Ctrl+Tab leaves the terminal for the next control: {focused(s)}")
    # What was typed reached the shell; the leave keys did not.
    wait_until(lambda: marker in terminal_screen(s), 10)
    screen = terminal_screen(s)
    check(marker in screen, f"the keys typed in the terminal reached the shell: {screen[-200:]!r}")
    check(mode(s) == "BUILD", f"the terminal's keys leave the mode: {mode(s)}")
    s.script("document.querySelector('[data-testid=workspace-tab-shell]').focus(); return true;")
    # The wiki panel's own controls are reached from its tab.
    check(tab_to(s, "workspace-tab-wiki"), "Tab goes back from the Shell tab to the Wiki tab")
    press(s, ENTER)
    wait_until(lambda: s.script("return !!document.querySelector('[data-testid=workspace-tabs-panel] .wiki-panel, [data-testid=wiki-panel]');"), 10)
    inside = False
    for _ in range(30):
        press(s, TAB)
        if focus_in(s, "[data-testid=workspace-tabs-panel]") and not s.script(
                "return document.activeElement.getAttribute('role') === 'tab';"):
            inside = True
            break
    check(inside, "Tab goes on from the tab bar into the open panel's controls")
    check(mode(s) == "BUILD", f"walking the tabs and panels leaves the mode: {mode(s)}")

    # --- menus: opened, walked and left with the keys; dialogs opened from them ---
    check(open_menu_by_keys(s, "mode"), "Enter on the Mode menu's button opens it on its first entry")
    first = focused(s)
    press(s, DOWN)
    second = focused(s)
    press(s, UP)
    check(first != second and focused(s) == first, f"Down and Up walk the menu's entries: {first} / {second}")
    press(s, ESCAPE)
    check(wait_until(lambda: text_of(s, "[data-testid=menu-dropdown]") is None, 5) and focused(s) == "menu-mode",
          f"Escape closes the menu and leaves the focus on its button: {focused(s)}")
    for menu, entry, testid in DIALOGS:
        before = mode(s)
        opened = open_menu_by_keys(s, menu) and choose_by_keys(s, entry)
        check(opened and wait_until(lambda: focus_in(s, f"[data-testid={testid}]"), 5),
              f"{entry} opens from the {menu} menu by the keys, with the focus inside")
        for i in range(8):
            press(s, TAB, shift=(i % 3 == 2))
        press(s, ESCAPE)
        check(wait_until(lambda: text_of(s, f"[data-testid={testid}]") is None, 5), f"Escape closes {entry}")
        check(wait_until(lambda: focused(s) == "#message-input", 5),
              f"the focus goes back to the chat input after {entry}: {focused(s)}")
        press(s, TAB)
        check(mode(s) == before, f"the Tab after {entry} moves on and leaves the mode: {before} -> {mode(s)}")
    shot(s, "e2e-keys-after-dialogs.png")

    # --- a failed turn: marked live, and the same after the page is loaded again, as text ---
    asked = provider.requests
    send_by_keys(s, "first try")
    live = wait_until(lambda: text_of(s, "[data-testid=message-failed]"), 60)
    check(provider.requests > asked, f"the message reached the model's stand-in ({provider.requests} requests)")
    check(live and live.startswith("Failed: "), f"the refused turn is marked failed: {live!r}")
    check(wait_until(lambda: not streaming(s), 30), "the failed turn ends")
    s.cmd("POST", "/refresh", {})
    s.wait_for("return !!document.getElementById('message-input');", 60)
    again = wait_until(lambda: text_of(s, "[data-testid=message-failed]"), 30)
    check(again == live, f"after a reload the turn is marked the same way: {again!r} / {live!r}")
    check(s.script("return !document.querySelector('[data-testid=chat-scroll] a[href], [data-testid=chat-scroll] h1');"),
          "the error page's markup is shown as text, with no live link")
    check(not s.script("return document.querySelectorAll('[data-testid=message-assistant]').length;"),
          "no empty Assistant item stands for the failed turn")
    shot(s, "e2e-keys-failed-after-reload.png")

    # --- Escape in a dialog, and in the terminal, while an answer streams ---
    # An editor in the Shell tab, in its insert mode, waits for Escape.
    edited = os.path.join(h.home, "escape-check.txt")
    s.script("document.querySelector('[data-testid=workspace-tab-shell]').click(); return true;")
    check(wait_until(lambda: to_terminal(s), 10), f"the terminal takes the focus again: {focused(s)}")
    # A fresh command line (the letters typed above are still on it).
    press(s, ENTER)
    for key in f"vim -N -u NONE {edited}":
        press(s, key)
    press(s, ENTER)
    # Its screen: the file's name marked new, and a tilde on each empty line.
    check(wait_until(lambda: "[New" in terminal_screen(s) and terminal_screen(s).count("~") >= 5, 30),
          f"vim runs in the terminal: {terminal_screen(s)[-200:]!r}")
    press(s, "i")
    check(wait_until(lambda: "-- INSERT --" in terminal_screen(s), 10), f"vim is in its insert mode: {terminal_screen(s)[-200:]!r}")
    for key in "escaped":
        press(s, key)
    # Another tab in front while the menus are walked (the terminal keeps Tab).
    s.script("document.querySelector('[data-testid=workspace-tab-wiki]').click(); return true;")
    send_by_keys(s, "second try")
    check(wait_until(lambda: streaming(s), 60), "the answer streams")
    check(open_menu_by_keys(s, "help") and choose_by_keys(s, "Keyboard Shortcuts"), "Keyboard Shortcuts opens during the answer")
    wait_until(lambda: focus_in(s, "[data-testid=help-dialog]"), 5)
    press(s, ESCAPE)
    check(wait_until(lambda: text_of(s, "[data-testid=help-dialog]") is None, 5), "Escape closes the dialog")
    # The answer streams its pieces 50 ms apart: it is still running unless Escape stopped it.
    check(streaming(s) and LAST_WORD not in (text_of(s, "[data-testid=chat-scroll]") or ""),
          "the answer is still streaming after the dialog's Escape")
    check(wait_until(lambda: focused(s) == "#message-input", 5), f"the focus is back on the chat input: {focused(s)}")
    # Escape in the terminal is the editor's: it leaves its insert mode, and
    # the answer goes on.
    s.script("document.querySelector('[data-testid=workspace-tab-shell]').click(); return true;")
    check(wait_until(lambda: to_terminal(s) and "-- INSERT --" in terminal_screen(s), 10),
          f"the terminal, shown again with vim in its insert mode, takes the focus during the answer: {focused(s)}")
    press(s, ESCAPE)
    check(wait_until(lambda: "-- INSERT --" not in terminal_screen(s), 10),
          f"Escape in the terminal reaches vim: {terminal_screen(s)[-200:]!r}")
    check(streaming(s) and LAST_WORD not in (text_of(s, "[data-testid=chat-scroll]") or ""),
          "the answer is still streaming after Escape in the terminal")
    for key in ":wq":
        press(s, key)
    press(s, ENTER)
    check(wait_until(lambda: os.path.exists(edited) and open(edited).read() == "escaped\n", 20),
          "vim wrote what was typed and quit: the keys after Escape were commands")
    shot(s, "e2e-keys-terminal-escape.png")
    check(streaming(s), "the answer is still streaming after vim quit")
    s.script("document.getElementById('message-input').focus(); return true;")
    press(s, ESCAPE)
    check(wait_until(lambda: not streaming(s), 20), "with no dialog open, Escape stops the answer")
    check(LAST_WORD not in (text_of(s, "[data-testid=chat-scroll]") or ""), "the answer stopped before its end")

    # --- a list nested 40 deep scrolls inside its message, not the chat pane ---
    send_by_keys(s, "a deep list please")
    check(wait_until(lambda: s.script("return document.body.textContent.includes('level 39');"), 60), "the deep list arrives")
    wait_until(lambda: not streaming(s), 30)
    for width, height in [(1400, 900), (800, 600)]:
        s.cmd("POST", "/window/rect", {"width": width, "height": height})
        wait_until(lambda: s.script("return window.innerWidth <= arguments[0];", width), 10)
        wait_until(lambda: s.script(
            "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));"), 10)
        sideways = s.script("const c = document.querySelector('[data-testid=chat-scroll]'); return [c.scrollWidth, c.clientWidth];")
        check(sideways[0] <= sideways[1] + 1, f"at {width}x{height} the chat pane does not scroll sideways: {sideways}")
        shot(s, f"e2e-keys-deep-list-{width}x{height}.png")

    # --- the wiki's views at the smallest window, both languages ---
    for lang in ("en", "zh"):
        if lang == "zh":
            s.cmd("POST", "/window/rect", {"width": 1400, "height": 900})
            wait_until(lambda: s.script("return window.innerWidth > 1000;"), 10)
            s.invoke("set_ui_language", {"language": "zh"})
            s.cmd("POST", "/refresh", {})
            s.wait_for("return !!document.querySelector('[data-testid=workspace-tab-wiki]');", 60)
            # The failed turn read back in Chinese: the native side's known texts translated, the server's page as it came.
            zh_mark = wait_until(lambda: text_of(s, "[data-testid=message-failed]"), 30) or ""
            check(zh_mark.startswith("失败: LLM 请求失败：API 请求失败：") and "<h1>Internal error</h1>" in zh_mark,
                  f"in Chinese the failed turn's mark reads in Chinese around the server's own text: {zh_mark!r}")
        for width, height in [(1400, 900), (900, 600), (800, 600)]:
            s.cmd("POST", "/window/rect", {"width": width, "height": height})
            wait_until(lambda: s.script("return window.innerWidth <= arguments[0];", width), 10)
            s.script("document.querySelector('[data-testid=workspace-tab-wiki]').click(); return true;")
            s.script("return new Promise(r => setTimeout(() => r(true), 500));")
            for view in ("editor", "read", "graph", "review"):
                s.script("const b = document.querySelector('[data-testid=wiki-view-tab-' + arguments[0] + ']'); if (b) b.click(); return !!b;", view)
                s.script("return new Promise(r => setTimeout(() => r(true), 400));")
                report = s.script("""
                    const m = document.querySelector('.wiki-main');
                    const tabs = document.querySelector('[data-testid=wiki-view-tabs]');
                    const out = {main: m ? Math.round(m.getBoundingClientRect().width) : 0, overlaps: []};
                    if (tabs) {
                      const t = tabs.getBoundingClientRect();
                      for (const b of document.querySelectorAll('.wiki-panel button, .wiki-panel h3, .wiki-panel [role=tab]')) {
                        if (tabs.contains(b)) continue;
                        const r = b.getBoundingClientRect();
                        if (r.width && r.height && r.left < t.right - 1 && r.right > t.left + 1 && r.top < t.bottom - 1 && r.bottom > t.top + 1)
                          out.overlaps.push((b.textContent || b.title || '').trim().slice(0, 20));
                      }
                    }
                    return out;""")
                check(report["main"] >= 200 and not report["overlaps"],
                      f"{lang} {width}x{height}: the wiki {view} view keeps its main column and nothing overlaps its tabs: {report}")
                if view in ("read", "graph") or width == 800:
                    shot(s, f"e2e-keys-wiki-{view}-{lang}-{width}x{height}.png")


def main():
    os.environ[KEY_ENV] = "e2e-keys-secret"
    wiki = tempfile.mkdtemp(prefix="tarnel-e2e-keys-wiki-")
    harness.write_pages(wiki, {"pages/start.md": "# Start\n\nSee [[other]].\n", "pages/other.md": "# Other\n\nBack to [[start]].\n"})
    os.environ["MAVO_WIKI_ROOT"] = wiki
    provider = Provider()
    try:
        harness.main(lambda h: run(h, provider), done_text="all checks passed")
    finally:
        provider.close()
        shutil.rmtree(wiki, ignore_errors=True)


if __name__ == "__main__":
    main()
