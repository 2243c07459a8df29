#!/usr/bin/env python3
"""End-to-end tests of the real tarnel window, driven through WebKitWebDriver
under Xvfb. Standard library only; every socket is on 127.0.0.1.

Each run gets its own HOME in a temporary folder. The program is started by
the driver through a small wrapper that records its exit status, so the test
can check how `quit_app` ended the process.
"""

import argparse
import base64
import fcntl
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ARGS = None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """The WebKitWebDriver process and its HTTP API."""

    def __init__(self, env):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        # xvfb-run gives the driver (and the program it starts) a display of
        # its own. Window tests run side by side: `-a` takes the first display
        # number without a lock file, so two starting at once could take the
        # same one; starts are taken one at a time, until the display is up.
        with open(os.path.join(tempfile.gettempdir(), "tarnel-e2e-xvfb.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.proc = subprocess.Popen(
                [ARGS.xvfb_run, "-a", "-s", "-screen 0 1280x900x24", ARGS.driver,
                 f"--port={self.port}", "--host=127.0.0.1"],
                env=env, stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(ARGS.out_dir, "e2e-driver.log"), "ab"),
                start_new_session=True)
            deadline = time.time() + 60
            while time.time() < deadline:
                try:
                    self.request("GET", "/status")
                    return
                except (urllib.error.URLError, ConnectionError, OSError):
                    if self.proc.poll() is not None:
                        break
                    time.sleep(0.2)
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


class ForeignSite:
    """A page on another origin that tries to call a command and reports back."""

    def __init__(self):
        self.reports = []
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                site.requests.append(self.path)
                if self.path.startswith("/report"):
                    site.reports.append(self.path)
                    self.send_response(204)
                    self.end_headers()
                    return
                body = b"""<!doctype html><title>foreign</title><script>
                  const report = (t) => fetch('/report?' + encodeURIComponent(t));
                  try {
                    window.webkit.messageHandlers.ipc.postMessage({cmd: 'get_current_identity', args: {}})
                      .then(r => report('reply:' + r), e => report('error:' + e));
                  } catch (e) { report('throw:' + e); }
                </script>"""
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/foreign.html"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class Harness:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tarnel-e2e-home-")
        self.status_file = os.path.join(self.home, "exit-status")
        self.wrapper = os.path.join(self.home, "tarnel-wrapper.sh")
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"rm -f '{self.status_file}'\n"
                    f"'{ARGS.binary}' \"$@\"\n"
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

    def close(self):
        self.driver.stop()
        shutil.rmtree(self.home, ignore_errors=True)


FAILURES = []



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


def main():
    parse_standard_args()

    h = Harness()
    foreign = ForeignSite()
    try:
        # --- first start on a fresh HOME ---
        s = h.start()
        check(s.cmd("GET", "/title") == "Tarnel", "the window shows the page titled Tarnel")
        check(s.cmd("GET", "/url").startswith("tarnel://localhost/"), "the page comes from tarnel://localhost/")
        png = base64.b64decode(s.cmd("GET", "/screenshot"))
        shot = os.path.join(ARGS.out_dir, "e2e-window.png")
        with open(shot, "wb") as f:
            f.write(png)
        check(png.startswith(b"\x89PNG") and len(png) > 1000, f"screenshot taken ({shot})")

        check(os.path.isfile(os.path.join(h.home, ".tarnel/agent/default/logs/mavo-agent.log")),
              "the log file is created under the default identity")

        check(ok_value(s.invoke("initialize")) == [], "initialize answers no start-up notices")
        check(ok_value(s.invoke("initialize")) == [], "a second initialize answers the same")
        check(ok_value(s.invoke("get_current_identity")) == "default", "get_current_identity is 'default'")

        r = s.invoke("no_such_command")
        check(r == {"ok": False, "error": "Command no_such_command not found"}, f"unknown command refused: {r}")
        r = s.invoke("Initialize")
        check(r.get("error") == "Command Initialize not found", "names match case-sensitively")

        check(ok_value(s.invoke("get_ui_theme")) == "light", "theme starts as light")
        check(ok_value(s.invoke("get_ui_language")) == "en", "language starts as en")
        r = s.invoke("set_ui_theme", {"theme": "Dark"})
        check(r.get("error") == "Invalid theme. Use 'dark' or 'light'", f"bad theme refused: {r}")
        r = s.invoke("set_ui_theme", {})
        check(r.get("error") == "invalid args `theme` for command `set_ui_theme`: "
                                "command set_ui_theme missing required key theme", f"missing key: {r}")
        check(ok_value(s.invoke("set_ui_theme", {"theme": "dark"})) is None, "set_ui_theme dark")
        check(ok_value(s.invoke("set_ui_language", {"language": "zh"})) is None, "set_ui_language zh")
        check(ok_value(s.invoke("get_ui_theme")) == "dark", "get_ui_theme reads dark back")
        check(ok_value(s.invoke("get_ui_language")) == "zh", "get_ui_language reads zh back")
        s.script("localStorage.setItem('tarnel_e2e_key', 'kept');")

        # --- a page on another origin ---
        try:
            s.cmd("POST", "/timeouts", {"pageLoad": 5000})
            s.cmd("POST", "/url", {"url": foreign.url}, timeout=15)
        except WebDriverError:
            pass  # the navigation is refused; how the driver reports that varies
        time.sleep(1.5)
        check(s.cmd("GET", "/url").startswith("tarnel://localhost/"),
              "the main view stays on the app origin")
        check(not any("reply" in r and "%22ok%22%3Atrue" in r for r in foreign.reports),
              f"the other origin's page got no command answered: {foreign.reports}")

        # --- quit ---
        s.quit_app()
        status = h.exit_status()
        check(status == 0, f"quit_app ends the process with status 0 (got {status})")
        s.delete()

        settings_path = os.path.join(h.home, ".tarnel/agent/settings.json")
        try:
            saved = json.load(open(settings_path))
        except (OSError, ValueError):
            saved = {}
        check(saved.get("theme") == "dark" and saved.get("language") == "zh",
              "settings.json holds the new theme and language")
        tree = os.path.join(h.home, ".tarnel")
        loose = []
        for root, dirs, files in os.walk(tree):
            if os.path.relpath(root, tree).split(os.sep)[0] == "wiki":
                continue  # the wiki's pages are the user's documents
            for name in dirs + files:
                path = os.path.join(root, name)
                want = 0o700 if os.path.isdir(path) else 0o600
                if path == os.path.join(tree, "wiki"):
                    continue
                if os.lstat(path).st_mode & 0o7777 != want:
                    loose.append(f"{oct(os.lstat(path).st_mode & 0o7777)} {os.path.relpath(path, tree)}")
        check(os.lstat(tree).st_mode & 0o7777 == 0o700 and not loose,
              f"~/.tarnel and all it holds is private (folders 0700, files 0600): {loose}")

        # --- restart on the same HOME ---
        s = h.start()
        check(ok_value(s.invoke("initialize")) == [], "initialize after restart")
        # The page's own initialize may still be loading the settings when
        # ours returns; until then the getters answer their defaults.
        def eventually(cmd, want, seconds=10.0):
            deadline = time.time() + seconds
            got = ok_value(s.invoke(cmd))
            while got != want and time.time() < deadline:
                time.sleep(0.2)
                got = ok_value(s.invoke(cmd))
            return got
        check(eventually("get_ui_theme", "dark") == "dark", "theme persists across a restart")
        check(eventually("get_ui_language", "zh") == "zh", "language persists across a restart")
        check(s.script("return localStorage.getItem('tarnel_e2e_key');") == "kept",
              "local storage survives a restart")
        s.quit_app()
        check(h.exit_status() == 0, "second quit ends with status 0")
        s.delete()

        # --- a start with a settings file cut short and an empty models file ---
        agent_dir = os.path.join(h.home, ".tarnel/agent")
        with open(settings_path, "rb") as f:
            cut = f.read()[:-40]
        with open(settings_path, "wb") as f:
            f.write(cut)
        open(os.path.join(agent_dir, "models.json"), "wb").close()
        s = h.start()
        s.script("[...document.querySelectorAll('[data-testid=menu-help]')].forEach(b => b.click());")
        s.wait_for("""const b = [...document.querySelectorAll('[data-testid=menu-dropdown] button')]
                        .find(e => e.textContent.includes('Debug Logs'));
                      if (b) b.click(); return !!b;""", 15)
        lines = s.wait_for("""const t = [...document.querySelectorAll('[data-testid=log-item]')].map(e => e.textContent);
                              return t.some(x => x.includes('Failed to load models config')) && t;""", 30)
        kept = sorted(n for n in os.listdir(agent_dir) if n.startswith("settings.json.corrupt-"))
        kept_bytes = open(os.path.join(agent_dir, kept[0]), "rb").read() if kept else None
        check(len(kept) == 1 and kept_bytes == cut, f"the unreadable settings.json is kept byte for byte: {kept}")
        check(any("Failed to load settings, using defaults: Serialization error" in x and kept and kept[0] in x
                  for x in lines), f"the log panel names the reader's error and the kept file: {lines}")
        check(any("Failed to load models config: Serialization error" in x for x in lines),
              f"the log panel tells why no models are listed: {lines}")
        check(open(os.path.join(agent_dir, "models.json"), "rb").read() == b"", "models.json is left unchanged")
        png = base64.b64decode(s.cmd("GET", "/screenshot"))
        shot = os.path.join(ARGS.out_dir, "e2e-window-unreadable-settings.png")
        with open(shot, "wb") as f:
            f.write(png)
        check(png.startswith(b"\x89PNG") and len(png) > 1000, f"screenshot taken ({shot})")
        s.quit_app()
        check(h.exit_status() == 0, "third quit ends with status 0")
        s.delete()
    finally:
        foreign.close()
        h.close()

    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed")
        return 1
    print("all end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
