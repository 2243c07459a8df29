#!/usr/bin/env python3
"""The harness every window test runs on: the real tarnel program under
Xvfb, driven through WebKitWebDriver. Standard library only; every socket is
on 127.0.0.1.

Each run gets its own HOME in a temporary folder. The program is started by
the driver through a small wrapper that records its exit status, so a test
can check how `quit_app` ended the process.

A test script reads its arguments and runs its body through `main`, checks
with `check`, and acts on the page with the helpers below.
"""

import argparse
import atexit
import base64
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request
import zlib

ARGS = None
FAILURES = []

# What the driver's keyboard action takes for the named keys.
ENTER, TAB, ESCAPE, SHIFT, CTRL = "\ue007", "\ue004", "\ue00c", "\ue008", "\ue009"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


_PR_SET_PDEATHSIG = 1


def dies_with_this_process():
    """A preexec_fn: the started process is killed when this one ends,
    however it ends (a time-out's SIGKILL included), so a killed test leaves
    nothing running. (The signal follows the thread that starts it: start
    helpers from the main thread.)"""
    parent = os.getpid()
    libc = ctypes.CDLL(None, use_errno=True)

    def arm():
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # this process ended before the line above
            os._exit(1)
    return arm


def scratch_dir(prefix):
    """A fresh temporary folder that goes when the test process ends."""
    d = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, d, True)
    return d


def start_display(env, log):
    """An Xvfb display of the test's own: (process, ":N"). Xvfb takes a free
    display number itself and writes it to a pipe, so tests started side by
    side never take the same one."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                            pass_fds=(w,), start_new_session=True, preexec_fn=dies_with_this_process())
    os.close(w)
    number = b""
    # The limit only bounds a hang: a loaded machine can take long to start it.
    deadline = time.time() + 60
    while not number.endswith(b"\n") and time.time() < deadline:
        ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.time()))
        chunk = os.read(r, 16) if ready else b""
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip().isdigit():
        proc.kill()
        proc.wait()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number.strip().decode()


class Driver:
    """The WebKitWebDriver process and its HTTP API."""

    def __init__(self, env):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        # The driver (and the program it starts) gets a display of its own;
        # both die with this process, and the program with its display.
        log = open(os.path.join(ARGS.out_dir, "e2e-driver.log"), "ab")
        self.xvfb, display = start_display(env, log)
        env = dict(env, DISPLAY=display)
        env.pop("XAUTHORITY", None)
        self.proc = subprocess.Popen(
            [ARGS.driver, f"--port={self.port}", "--host=127.0.0.1"],
            env=env, stdout=subprocess.DEVNULL, stderr=log,
            start_new_session=True, preexec_fn=dies_with_this_process())
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                self.request("GET", "/status")
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                if self.proc.poll() is not None:
                    break
                time.sleep(0.2)
        self.stop()
        raise RuntimeError("WebKitWebDriver did not start")

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            payload = e.read()
            try:
                value = json.loads(payload).get("value", {})
            except ValueError:
                value = {"message": payload.decode(errors="replace")}
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}")

    def stop(self):
        try:
            os.killpg(self.proc.pid, 15)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        self.xvfb.terminate()
        try:
            self.xvfb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()
            self.xvfb.wait()


class Session:
    def __init__(self, driver, wrapper):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": wrapper, "args": ["--automation"]}}}}
        value = driver.request("POST", "/session", caps, timeout=90)
        self.id = value["sessionId"]

    def cmd(self, method, path, body=None, timeout=60):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def invoke(self, command, args=None):
        """Sends one command through the page's IPC channel; returns the parsed reply."""
        source = """
            const done = arguments[arguments.length - 1];
            window.webkit.messageHandlers.ipc.postMessage({cmd: arguments[0], args: arguments[1]})
              .then(r => done(JSON.parse(r)), e => done({ok: false, error: 'postMessage: ' + e}));
        """
        return self.cmd("POST", "/execute/async", {"script": source, "args": [command, args or {}]})

    def quit_app(self):
        # The process may be gone before the driver hears back.
        try:
            self.script("window.webkit.messageHandlers.ipc.postMessage({cmd: 'quit_app', args: {}}); return true;")
        except (WebDriverError, urllib.error.URLError, OSError):
            pass

    def wait_for(self, source, timeout=30):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = self.script(source)
                if last:
                    return last
            except WebDriverError as e:
                last = e
            time.sleep(0.25)
        raise AssertionError(f"timed out waiting for {source!r} (last: {last})")

    def delete(self):
        try:
            self.cmd("DELETE", "")
        except (WebDriverError, urllib.error.URLError, OSError):
            pass


class Harness:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tarnel-e2e-home-")
        self.status_file = os.path.join(self.home, "exit-status")
        self.wrapper = os.path.join(self.home, "tarnel-wrapper.sh")
        # What the program printed, kept so a failed run can show it.
        self.stderr_file = os.path.join(self.home, "program-stderr.txt")
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"rm -f '{self.status_file}'\n"
                    f"'{ARGS.binary}' \"$@\" 2>>'{self.stderr_file}'\n"
                    f"echo $? > '{self.status_file}'\n")
        os.chmod(self.wrapper, 0o755)
        # WebKit's own variables come from here alone: one inherited from the
        # caller's session (WEBKIT_DISABLE_COMPOSITING_MODE=1 hangs the
        # screenshots under Xvfb) would change what the window does.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WEBKIT_"))}
        env.update({
            "HOME": self.home,
            "TMPDIR": os.path.join(self.home, "tmp"),
            "NO_AT_BRIDGE": "1",
            # The web process's sandbox needs user namespaces that CI
            # containers often lack.
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            # Painting through the software GL driver has crashed the web
            # process now and then on a loaded machine (in the driver, in
            # WebKit's painting threads), which ends the driver's session: the
            # page is painted by the processor instead, as a machine without
            # a graphics card would best do anyway.
            "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
            # The software GL driver otherwise starts a thread per core for
            # every frame it composites; the frames are small enough that
            # handing them out costs more processor time than it saves (a
            # window test took about a third less with one thread).
            "LP_NUM_THREADS": "0",
        })
        # Screenshots hang with compositing turned off on this stack; it can
        # still be asked for where the display cannot composite at all.
        if os.environ.get("TARNEL_E2E_DISABLE_COMPOSITING") == "1":
            env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        os.makedirs(env["TMPDIR"], exist_ok=True)
        self.env = env
        self.driver = Driver(env)

    def start(self):
        s = Session(self.driver, self.wrapper)
        # The page has rendered once its root element has content.
        s.wait_for("const r = document.getElementById('root'); return !!(r && r.childNodes.length);", 60)
        return s

    def exit_status(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(self.status_file):
                text = open(self.status_file).read().strip()
                if text:
                    return int(text)
            time.sleep(0.2)
        return None

    def report_program(self, status, lines=60):
        """After a failure: how the program ended (if it had before the test
        stopped it) and the end of what it printed and logged, which the
        temporary home takes with it."""
        print(f"# the program {'had exited with status ' + status if status else 'was still running'}")
        logs = [self.stderr_file]
        for root, _dirs, files in os.walk(os.path.join(self.home, ".tarnel")):
            logs += [os.path.join(root, f) for f in files if f.startswith("mavo-agent.log")]
        for path in logs:
            try:
                with open(path, "rb") as f:
                    tail = f.read().decode("utf-8", "replace").splitlines()[-lines:]
            except OSError:
                continue
            if tail:
                print(f"# last lines of {os.path.relpath(path, self.home)}:")
                for line in tail:
                    print(f"#   {line[:400]}")

    def close(self):
        status = None
        if FAILURES and os.path.exists(self.status_file):
            status = open(self.status_file).read().strip()
        self.driver.stop()
        if FAILURES:
            self.report_program(status)
        remove_home(self.home)


def processes_with_home(home):
    """The processes whose environment names `home` as HOME: the program,
    its web processes and whatever it started (a terminal's shell runs in a
    session of its own and outlives the driver's process group)."""
    wanted = b"HOME=" + os.fsencode(home)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def remove_home(home, grace=10):
    """Removes a program's temporary home once nothing runs in it any more:
    a process still ending (the wrapper writing the exit status, the
    program's last log lines) would write into the folder while it is being
    removed and leave it behind. What still runs after `grace` seconds is
    killed."""
    deadline = time.time() + grace
    while processes_with_home(home) and time.time() < deadline:
        time.sleep(0.1)
    for pid in processes_with_home(home):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    deadline = time.time() + grace
    while True:
        shutil.rmtree(home, ignore_errors=True)
        if not os.path.exists(home) or time.time() > deadline:
            break
        time.sleep(0.1)


def parse_standard_args(add=None):
    """Reads the four options every window test is started with, and those
    `add(parser)` adds, into ARGS."""
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--xvfb-run", required=True)
    p.add_argument("--out-dir", required=True)
    if add:
        add(p)
    ARGS = p.parse_args()
    return ARGS


def write_pages(root, pages):
    """Writes {relative path: text} under root, making folders as needed."""
    for rel, text in pages.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

def check(cond, message):
    if cond:
        print(f"ok   - {message}")
    else:
        print(f"FAIL - {message}")
        FAILURES.append(message)


def ok_value(reply):
    return reply.get("value") if isinstance(reply, dict) and reply.get("ok") else ("<error>", reply)


def main(body, add_args=None, done_text="all end-to-end checks passed"):
    """The whole run of a window test: reads the arguments (unless the script
    read them already, with a test's own added by `add_args(parser)`), starts
    the harness, runs `body(harness)`, ends the program and the driver
    whatever happened, and exits 1 when a check failed. What the script sets
    in os.environ beforehand reaches the program."""
    if ARGS is None:
        parse_standard_args(add_args)
    h = Harness()
    try:
        body(h)
    except Exception as e:  # noqa: BLE001
        traceback.print_exc()
        check(False, f"unexpected error: {e!r}")
    finally:
        h.close()
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed")
        sys.exit(1)
    if done_text:
        print(done_text)
    sys.exit(0)


# --- acting on the page ------------------------------------------------------

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def on_live_element(action, timeout=5):
    """Runs action, again while the page replaces the element under it.

    React redraws a list when a late answer arrives (a search result, a
    progress line), so an element found a moment ago can be gone by the time
    the driver uses it; the driver then says "stale element". That is the
    page at work, not a fault of what is tested: look the element up anew."""
    deadline = time.time() + timeout
    while True:
        try:
            return action()
        except WebDriverError as e:
            if "stale element" not in str(e) or time.time() >= deadline:
                raise
            time.sleep(0.1)


def find(s, css):
    return on_live_element(
        lambda: s.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT])


# The Shell tab's terminal widget lives in the terminal area's shadow root (its own style sheets
# are rewritten at every size change and restyle only that tree there): page scripts reach its
# parts through this (an empty fragment before the tab is first shown), e.g.
# TERMINAL + ".querySelector('.xterm-rows')".
TERMINAL = "(document.querySelector('[data-testid=terminal-area]')?.shadowRoot ?? document.createDocumentFragment())"


# The Editor tab's code editor widget lives in its host's shadow root (the style sheets it writes
# as it goes restyle only that tree there): page scripts reach its parts through this, e.g.
# CODE_EDITOR + ".querySelector('.monaco-editor textarea')" (the document while there is none).
CODE_EDITOR = "(document.querySelector('[data-testid=code-editor-root]')?.shadowRoot ?? document)"


def find_in(s, root, css):
    """The part that the selector names in a shadow root (TERMINAL, CODE_EDITOR), for the
    driver's element commands."""
    def look():
        el = s.script(f"return {root}.querySelector(arguments[0]);", css)
        if not el:
            raise WebDriverError(f"no such element in {root}: {css}")
        return el[ELEMENT]
    return on_live_element(look)


def find_in_terminal(s, css):
    """The terminal widget's part that the selector names, for the driver's element commands."""
    return find_in(s, TERMINAL, css)


def click_in(s, root, css):
    on_live_element(lambda: s.cmd("POST", f"/element/{find_in(s, root, css)}/click", {}))


def click(s, css):
    on_live_element(lambda: s.cmd("POST", f"/element/{find(s, css)}/click", {}))


def type_into(s, css, text, clear=True):
    def act():
        el = find(s, css)
        if clear:
            s.cmd("POST", f"/element/{el}/clear", {})
        s.cmd("POST", f"/element/{el}/value", {"text": text})
    on_live_element(act)


def click_text(s, selector, text):
    """Clicks the first element matching selector whose text or title holds text."""
    return s.script("""
        const [sel, text] = arguments;
        const el = [...document.querySelectorAll(sel)]
          .find(e => (e.textContent || '').includes(text) || (e.title || '') === text);
        if (!el) return false;
        el.click();
        return true;
    """, selector, text)


def text_of(s, css):
    return s.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def press(s, *keys, shift=False):
    """Presses the keys one after the other, as the keyboard would, into whatever has the focus."""
    seq = [{"type": "keyDown", "value": SHIFT}] if shift else []
    for k in keys:
        seq += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
    if shift:
        seq.append({"type": "keyUp", "value": SHIFT})
    s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": seq}]})
    s.cmd("DELETE", "/actions")


def pointer(s, *actions):
    """Moves and presses the mouse as the actions say (pointer_to, pointerDown, pointerUp), in
    one go; the buttons stay as the actions leave them."""
    s.cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                            "actions": list(actions)}]})


def pointer_to(x, y, duration=0):
    """A move of the mouse to (x, y) of the window's view, over `duration` ms."""
    return {"type": "pointerMove", "duration": duration, "x": int(x), "y": int(y), "origin": "viewport"}


def sheets_gone(s, mark=False):
    """With mark, notes the page's style sheets (its own and the adopted ones) as objects; then,
    the sheets noted that are no longer there as the same object (a style element's text set
    makes a new one), each told by its first rules; none when all are kept. Sheets added do not
    count. The engine answers a rewritten or removed sheet, whatever its rules, by restyling the
    whole page: seconds beside a long conversation."""
    return s.script("""
        const now = [...document.styleSheets, ...(document.adoptedStyleSheets || [])];
        if (arguments[0]) { window.__sheetsKept = now; return []; }
        const told = (sheet) => { try { return sheet.href || [...sheet.cssRules].slice(0, 2).map(r => r.cssText).join(' ').slice(0, 160); } catch (e) { return '?'; } };
        return (window.__sheetsKept || []).filter(sheet => !now.includes(sheet)).map(told);
    """, mark)


# Notes every change to the style of the document itself from now on (not inside a shadow root,
# whose sheets restyle only its own tree): a style element or a style sheet link put in or taken
# out, a style element's text set, a rule put into or taken from one of its sheets, the adopted
# sheets set, a font face added or loading. Each is told with where it came from (the script's
# calls that made it, when a call made it). The engine answers each such change by restyling
# every element of the page: seconds beside a long conversation.
STYLE_WATCH = """
    if (!window.__styleWatch) {
        const w = window.__styleWatch = {log: []};
        const inDocument = (node) => !!node && node.isConnected && node.getRootNode() === document;
        const sheetInDocument = (sheet) => sheet.ownerNode ? inDocument(sheet.ownerNode)
            : (document.adoptedStyleSheets || []).includes(sheet);
        const styleNodes = (node) => node.nodeType !== 1 ? [] :
            [node, ...node.querySelectorAll('style, link')].filter(n => n.localName === 'style' ||
                (n.localName === 'link' && /stylesheet/i.test(n.rel)));
        const told = (node) => node.localName === 'link' ? node.href :
            (node.textContent || '').replace(/\\s+/g, ' ').slice(0, 80);
        let stack = '';
        const from = () => (new Error().stack || '').split('\\n').slice(2, 8)
            .map(l => l.replace(/[a-z]+:\\/\\/[^/]*\\/(assets\\/)?/, '')).join(' < ');
        const note = (what) => w.log.push(what + (stack ? ' [' + stack + ']' : ''));
        // Where a change comes from: the calls that can make one note their caller for the
        // observer, which sees the change itself a moment later.
        const traced = (proto, name) => {
            const d = Object.getOwnPropertyDescriptor(proto, name);
            if (!d) return;
            if (d.set) Object.defineProperty(proto, name, {...d, set(v) {
                if (this.localName === 'style' || this.parentNode?.localName === 'style') stack = from();
                return d.set.call(this, v); }});
            else Object.defineProperty(proto, name, {...d, value(...args) {
                if (args.some(a => a && a.nodeType === 1 && styleNodes(a).length) ||
                    (this.nodeType === 1 && styleNodes(this).length && name !== 'appendChild' && name !== 'insertBefore'))
                    stack = from();
                return d.value.apply(this, args); }});
        };
        for (const [proto, name] of [[Node.prototype, 'appendChild'], [Node.prototype, 'insertBefore'],
                [Node.prototype, 'removeChild'], [Node.prototype, 'replaceChild'], [Element.prototype, 'remove'],
                [Element.prototype, 'append'], [Element.prototype, 'prepend'], [Element.prototype, 'replaceWith'],
                [Element.prototype, 'replaceChildren'], [Node.prototype, 'textContent'], [Element.prototype, 'innerHTML']])
            traced(proto, name);
        // The style elements and links of the document: one no longer there was taken out (the
        // observer's records come in batches, read when their parents may have gone too).
        const ownStyles = () => styleNodes(document.documentElement);
        w.known = new Set(ownStyles());
        w.sweep = () => {
            for (const s of w.known) if (!inDocument(s)) { w.known.delete(s); note('taken out: ' + told(s)); }
        };
        w.restart = () => { w.known = new Set(ownStyles()); };
        new MutationObserver((records) => {
            for (const r of records) {
                if (r.type === 'childList') {
                    for (const n of r.addedNodes) for (const s of styleNodes(n))
                        if (inDocument(s) && !w.known.has(s)) { w.known.add(s); note('put in: ' + told(s)); }
                    if (r.target.localName === 'style' && inDocument(r.target)) note('text set: ' + told(r.target));
                } else if (r.type === 'characterData') {
                    if (r.target.parentNode?.localName === 'style' && inDocument(r.target)) note('text set: ' + told(r.target.parentNode));
                } else if (styleNodes(r.target).length && inDocument(r.target)) {
                    note(r.attributeName + ' set: ' + told(r.target));
                }
            }
            w.sweep();
            stack = '';
        }).observe(document, {childList: true, subtree: true, characterData: true, attributes: true,
                              attributeFilter: ['media', 'disabled', 'href', 'rel']});
        for (const name of ['insertRule', 'deleteRule', 'addRule', 'removeRule', 'replace', 'replaceSync']) {
            const plain = CSSStyleSheet.prototype[name];
            if (plain) CSSStyleSheet.prototype[name] = function (...args) {
                if (sheetInDocument(this)) w.log.push(name + ': ' + String(args[0]).slice(0, 80) + ' [' + from() + ']');
                return plain.apply(this, args);
            };
        }
        const adopted = Object.getOwnPropertyDescriptor(Document.prototype, 'adoptedStyleSheets');
        if (adopted) Object.defineProperty(Document.prototype, 'adoptedStyleSheets', {...adopted, set(v) {
            w.log.push('adopted sheets set [' + from() + ']');
            return adopted.set.call(this, v); }});
        if (document.fonts) {
            const add = document.fonts.add;
            document.fonts.add = function (face) { w.log.push('font face added: ' + face.family + ' [' + from() + ']'); return add.call(this, face); };
            document.fonts.addEventListener('loading', (e) => w.log.push('font faces loading: ' + e.fontfaces.map(f => f.family).join(', ')));
        }
    }
    const w = window.__styleWatch;
    w.sweep();
    if (!arguments[0]) return w.log.slice();
    w.restart();
    return w.log.splice(0);
"""


def style_changes(s, clear=False):
    """The changes to the document's style noted since the last clear (STYLE_WATCH, set up on the
    first call); with clear, these are taken and the list starts empty again."""
    return s.script(STYLE_WATCH, clear)


def load_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def start_scripts_hold(s, marker):
    """Whether the scripts the page loads at its start (its entry script and
    the scripts that entry preloads) hold the text `marker`: code the page
    loads only when first needed does not."""
    return s.script("""const urls = [document.querySelector('script[type=module]').src,
            ...[...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.href)];
        return Promise.all(urls.map((u) => fetch(u).then((r) => r.text())))
            .then((texts) => texts.some((t) => t.includes(arguments[0])));""", marker)


def wait_until(fn, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.25)
    return fn()




# --- screenshots -------------------------------------------------------------

def rgb_png(width, height, rows):
    """An 8-bit RGB PNG of the given rows (each width * 3 bytes)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    body = zlib.compress(b"".join(b"\0" + r for r in rows), 6)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", body) + chunk(b"IEND", b""))


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def _unfilter_row(kind, row, prior, bpp):
    out = bytearray(row)
    for i in range(len(out)):
        a = out[i - bpp] if i >= bpp else 0
        b = prior[i]
        c = prior[i - bpp] if i >= bpp else 0
        if kind == 1:
            out[i] = (out[i] + a) & 0xFF
        elif kind == 2:
            out[i] = (out[i] + b) & 0xFF
        elif kind == 3:
            out[i] = (out[i] + ((a + b) >> 1)) & 0xFF
        elif kind == 4:
            out[i] = (out[i] + _paeth(a, b, c)) & 0xFF
    return bytes(out)


def _filter_row(kind, row, prior, bpp):
    out = bytearray(len(row))
    for i in range(len(row)):
        a = row[i - bpp] if i >= bpp else 0
        b = prior[i]
        c = prior[i - bpp] if i >= bpp else 0
        pred = (0, a, b, (a + b) >> 1, _paeth(a, b, c))[kind]
        out[i] = (row[i] - pred) & 0xFF
    return bytes(out)


def png_content(png):
    """What a PNG shows, as (width, height, flat) where flat says whether every
    pixel has one colour; raises ValueError when the bytes are no whole,
    readable 8-bit RGB or RGBA PNG (a cut file, a bad checksum, image data
    that does not inflate to the size the header gives).

    Only the first row is decoded pixel by pixel: while every row so far has
    the first row's one colour, a row has it too exactly when its filtered
    bytes are what its filter makes of that colour over that colour, so the
    others are compared as they stand."""
    if not png.startswith(b"\x89PNG\r\n\x1a\n"):
        raise ValueError("no PNG signature")
    pos, header, data = 8, None, []
    while True:
        if pos + 12 > len(png):
            raise ValueError("cut short before IEND")
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        body = png[pos + 8:pos + 8 + length]
        crc = png[pos + 8 + length:pos + 12 + length]
        if len(body) != length or len(crc) != 4:
            raise ValueError(f"chunk {kind!r} cut short")
        if struct.unpack(">I", crc)[0] != zlib.crc32(kind + body):
            raise ValueError(f"chunk {kind!r} fails its checksum")
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            data.append(body)
        elif kind == b"IEND":
            break
    if header is None or not data:
        raise ValueError("no header or no image data")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0 or not width or not height:
        raise ValueError(f"not a plain 8-bit RGB(A) image: {header}")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(data))
    stride = width * bpp + 1
    if len(raw) != stride * height:
        raise ValueError(f"image data holds {len(raw)} bytes, not {stride * height}")
    if any(raw[y * stride] > 4 for y in range(height)):
        raise ValueError("unknown row filter")
    zero = bytes(width * bpp)
    first = _unfilter_row(raw[0], raw[1:stride], zero, bpp)
    flat = first == first[:bpp] * width
    if flat and height > 1:
        expected = [_filter_row(kind, first, first, bpp) for kind in range(5)]
        flat = all(raw[y * stride + 1:(y + 1) * stride] == expected[raw[y * stride]] for y in range(1, height))
    return width, height, flat


def shot(s, name, settle=False):
    """Saves the window's screenshot under the output folder and checks that
    it is a readable PNG on which the window drew something (not one flat
    colour). With settle, the window first paints its last change."""
    if settle:
        s.script("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));")
        time.sleep(1.0)
    png = base64.b64decode(s.cmd("GET", "/screenshot"))
    path = os.path.join(ARGS.out_dir, name)
    with open(path, "wb") as f:
        f.write(png)
    try:
        width, height, flat = png_content(png)
        check(not flat, f"screenshot {path} ({width} x {height}) shows more than one flat colour")
    except ValueError as e:
        check(False, f"screenshot {path} is a readable PNG: {e}")
    return path


def driver_display(h):
    """DISPLAY and XAUTHORITY of the driver's processes."""
    sid = h.driver.proc.pid
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getsid(int(pid)) != sid:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
        except (OSError, ValueError):
            continue
        if b"DISPLAY" in env:
            return env[b"DISPLAY"], env.get(b"XAUTHORITY")
    return None, None
