#!/usr/bin/env python3
"""End-to-end tests of the real tarnel window: the page and its origin, the
first commands, another origin refused, quit, settings and private files
kept across restarts, and a start with unreadable settings."""

import http.server
import json
import os
import signal
import threading
import time

import harness
from harness import WebDriverError, check, ok_value, shot, wait_until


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


def web_processes(home):
    """The web processes of the program started with this HOME."""
    # The name as the kernel keeps it: 15 characters.
    return processes_named("WebKitWebProces", home)


def resident_kib(pid):
    """The resident memory of a process, in KiB (0 once it has gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def page_process(s, home):
    """The web process that runs the page, among the program's (the browser
    panel's view has its own): the one that grows by a block the page fills."""
    before = {pid: resident_kib(pid) for pid in web_processes(home)}
    s.script("window.__tarnelProbe = new Uint8Array(256 * 1024 * 1024).fill(1); return true;")
    grown = [pid for pid in web_processes(home) if resident_kib(pid) - before.get(pid, 0) >= 200 * 1024]
    s.script("delete window.__tarnelProbe; return true;")
    return grown


def processes_named(name, home):
    """The processes of that name started with this HOME."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def display_colours(display):
    """How many colours a sample of the X display's pixels holds (a view
    whose page is gone is one flat colour)."""
    import ctypes
    import ctypes.util
    name, authority = display
    if not name:
        return 0
    if authority:
        os.environ["XAUTHORITY"] = authority.decode()
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XGetPixel.restype = ctypes.c_ulong
    x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(name)
    if not dpy:
        return 0
    try:
        image = x11.XGetImage(dpy, x11.XDefaultRootWindow(dpy), 0, 0, 1200, 800, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return 0
        colours = {x11.XGetPixel(image, x, y) for x in range(0, 1200, 7) for y in range(0, 800, 7)}
        x11.XDestroyImage(image)
        return len(colours)
    finally:
        x11.XCloseDisplay(ctypes.c_void_p(dpy))


def run(h, foreign):
    # --- first start on a fresh HOME ---
    s = h.start()
    check(s.cmd("GET", "/title") == "Tarnel", "the window shows the page titled Tarnel")
    check(s.cmd("GET", "/url").startswith("tarnel://localhost/"), "the page comes from tarnel://localhost/")
    shot(s, "e2e-window.png")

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
    shot(s, "e2e-window-unreadable-settings.png")
    s.quit_app()
    check(h.exit_status() == 0, "third quit ends with status 0")
    s.delete()

    # --- the page's process ends under it ---
    # The driver's session goes with the page's process, so what follows is
    # seen from outside: the program's log, its processes and the display.
    s = h.start()
    log_path = os.path.join(h.home, ".tarnel/agent/default/logs/mavo-agent.log")
    pages = page_process(s, h.home)
    check(len(pages) == 1, f"one web process draws the page: {pages} of {web_processes(h.home)}")
    known = web_processes(h.home)
    display = harness.driver_display(h)
    # The page's content is in before the window has painted it.
    check(wait_until(lambda: display_colours(display) > 1, 60), "the display shows the page before")
    for pid in pages:
        os.kill(pid, signal.SIGKILL)
    said = "The window's web process crashed; loading the page again"
    deadline = time.time() + 60
    while time.time() < deadline and said not in open(log_path, errors="replace").read():
        time.sleep(0.2)
    check(said in open(log_path, errors="replace").read(), "the log says the page's process crashed and the page is loaded again")
    # Drawn again: a new web process, and the display shows more than the
    # flat background a dead view leaves.
    while time.time() < deadline and not (set(web_processes(h.home)) - set(known) and display_colours(display) > 1):
        time.sleep(0.5)
    check(set(web_processes(h.home)) - set(known), "a new web process draws the page")
    check(display_colours(display) > 1, "the display shows the page again")
    for pid in processes_named("tarnel", h.home):
        os.kill(pid, signal.SIGTERM)
    s.delete()


def main():
    foreign = ForeignSite()
    try:
        harness.main(lambda h: run(h, foreign))
    finally:
        foreign.close()


if __name__ == "__main__":
    main()
