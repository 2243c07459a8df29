#!/usr/bin/env python3
"""End-to-end test of the embedded browser in the real window under Xvfb:
the browser view is created over the main view, opens a loopback page served
by this test and a local file (through the program's own file server),
snapshots it (password masked), clicks a link that navigates, fills, reads,
waits, goes back and forward, and keeps remote pages away from every command.
"""

import ctypes
import http.server
import json
import os
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import harness
from harness import check, ok_value, click, click_text, type_into, wait_until, driver_display, rgb_png
from chat_fixtures import text_answer, tool_answer, prepare_home, send_text, run_with_stand_in

PAGE = """<!DOCTYPE html><html><head><title>Fixture &lt;one&gt;</title></head><body>
<h1>Fixture page</h1>
<a id="next" href="/second.html">Go to second</a>
<a href="/second.html">Go to second</a>
<input id="user" placeholder="User name">
<input id="pw" type="password" value="hunter2">
<select id="pick"><option value="a">A</option><option value="b">B</option></select>
<button id="btn" onclick="document.getElementById('out').textContent='clicked ' + document.getElementById('user').value">Press</button>
<div id="out"></div>
<p>%s</p>
<script>
  // A hostile page: tries to reach native commands and to forge results.
  window.__probe = {
    ipc: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc),
    result: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnelResult),
    api: typeof window.MAVO_BROWSER,
  };
  document.title = document.title + (window.__probe.ipc || window.__probe.result ? ' LEAK' : '');
</script>
</body></html>"""

SECOND = """<!DOCTYPE html><html><head><title>Second</title></head><body><h2>Second page 第二 🎉</h2>
<a href="/">Back home</a></body></html>"""


# Hostile pages: a dialog on load, a busy loop, downloads nobody asked for.
HOSTILE = {
    "/dialog": ("text/html", None, "<!DOCTYPE html><title>Dialog</title><body style='background:#ff00ff'>"
                "<script>alert('e2e alert text'); document.title = 'after ' + confirm('sure?');</script>"),
    "/magenta": ("text/html", None, "<!DOCTYPE html><title>Magenta</title><body style='background:#ff00ff'>"),
    "/loop": ("text/html", None, "<!DOCTYPE html><title>Loop</title><p>spinning</p><script>for (;;) {}</script>"),
    "/drive-by": ("text/html", None, "<!DOCTYPE html><title>Drive-by</title>"
                  "<iframe src='/payload.bin' style='display:none'></iframe>"
                  "<script>setTimeout(() => { location.href = '/aliases'; }, 200);</script>"),
    "/payload.bin": ("application/octet-stream", "attachment; filename=payload.bin", "MZ payload"),
    "/aliases": ("text/plain", 'attachment; filename=".bash_aliases"', "alias ls='rm -rf ~'"),
}


class Site:
    def __init__(self):
        big = "x" * 200_000

        self.paths = []
        paths = self.paths

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                kind, disposition, text = HOSTILE.get(self.path, ("text/html; charset=utf-8", None, None))
                if text is None:
                    text = SECOND if self.path.startswith("/second") else PAGE % big
                body = text.encode()
                self.send_response(200)
                self.send_header("Content-Type", kind)
                if disposition:
                    self.send_header("Content-Disposition", disposition)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def open_page(s, url):
    """browser_open, as the checks below mean it: the page opened. On a machine loaded by other tests the
    page can take longer than the open's own five seconds, and the open then answers "Navigation started";
    the load is then waited for with the command that exists for it, and the open's status is the page's."""
    st = ok_value(s.invoke("browser_open", {"url": url}))
    if not (isinstance(st, dict) and str(st.get("message", "")).startswith("Navigation started")):
        return st
    # A local file is shown at the file server's address, which ends in its (escaped) name.
    expected = urllib.parse.quote(url.rsplit("/", 1)[-1]) if url.startswith("file://") else url
    nav = ok_value(s.invoke("browser_wait_for_navigation", {"timeoutMs": 50000, "expectedUrlContains": expected}))
    if not (isinstance(nav, dict) and nav.get("ok") is True):
        return st
    return {"ok": True, "action": "open", "message": "Navigation completed (after waiting): " + url,
            "url": nav.get("url"), "title": nav.get("title"), "readyState": nav.get("readyState")}


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def grab_display(display, xauth):
    """The whole X screen as (width, height, RGB rows): the page's own screenshot cannot show the
    native browser view laid over it."""
    if xauth:
        os.environ["XAUTHORITY"] = xauth.decode()
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XDisplayWidth.argtypes = x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display)
    if not dpy:
        raise RuntimeError(f"cannot open display {display!r}")
    try:
        w, h = x11.XDisplayWidth(dpy, 0), x11.XDisplayHeight(dpy, 0)
        img = x11.XGetImage(dpy, x11.XDefaultRootWindow(dpy), 0, 0, w, h, (1 << 64) - 1, 2).contents
        if img.bits_per_pixel != 32:
            raise RuntimeError(f"unexpected {img.bits_per_pixel} bits per pixel")
        raw = ctypes.string_at(img.data, img.bytes_per_line * h)
        rows = []
        for y in range(h):
            src = raw[y * img.bytes_per_line:y * img.bytes_per_line + 4 * w]
            row = bytearray(3 * w)
            row[0::3], row[1::3], row[2::3] = src[2::4], src[1::4], src[0::4]
            rows.append(bytes(row))
        return w, h, rows
    finally:
        x11.XCloseDisplay(dpy)


def wait_geometry(s, want, seconds=60):
    deadline = time.time() + seconds
    while True:
        g = ok_value(s.invoke("browser_debug_geometry"))
        if (isinstance(g, dict) and want(g)) or time.time() > deadline:
            return g
        time.sleep(0.1)


MAGENTA = (255, 0, 255)


def page_area(s):
    return s.script("const r = document.querySelector('[data-testid=browser-page-area]').getBoundingClientRect();"
                    "return [r.left, r.top, r.width, r.height];")


def check_view_over_area(s, what, seconds=60):
    """The view's allocation (position and size) equals the panel's page area, measured again at each
    look (the element list animates its width)."""
    deadline = time.time() + seconds
    while True:
        area = page_area(s)
        want_pos = [round(area[0]), round(area[1])]
        want_size = [round(area[2]), round(area[3])]
        g = ok_value(s.invoke("browser_debug_geometry"))
        good = isinstance(g, dict) and g.get("child_position") == want_pos and g.get("child_size") == want_size \
            and g.get("visible") is True
        if good or time.time() > deadline:
            break
        time.sleep(0.1)
    check(good, f"{what}: the view covers the page area {area} ({g})")
    return area, want_pos, want_size


def magenta_box(h, name):
    """Grabs the screen into build/{name} and finds the magenta page on it."""
    display, xauth = driver_display(h)
    check(display is not None, f"the test display is found ({display})")
    if display is None:
        return None
    # A view whose web process has just started may draw its first frame
    # seconds after the load completes on a busy machine: grab until the
    # page shows or the time is up.
    deadline = time.time() + 60
    while True:
        time.sleep(0.5)
        w, hh, rows = grab_display(display, xauth)

        def px(x, y):
            r = rows[y]
            return tuple(r[3 * x:3 * x + 3])
        mag = [(x, y) for y in range(hh) for x in range(0, w, 2) if px(x, y) == MAGENTA]
        if mag or time.time() > deadline:
            break
    shot = os.path.join(harness.ARGS.out_dir, name)
    with open(shot, "wb") as f:
        f.write(rgb_png(w, hh, rows))
    print(f"screenshot: {shot}")
    mag_x = [(x, y) for y in range(0, hh, 2) for x in range(w) if px(x, y) == MAGENTA]
    check(len(mag) > 0, "the browser view's page is on the screen")
    if not mag:
        return None
    x0, x1 = min(p[0] for p in mag_x), max(p[0] for p in mag_x)
    y0, y1 = min(p[1] for p in mag), max(p[1] for p in mag)
    check(px(min(x0 + 5, w - 1), max(y0 - 3, 0)) != MAGENTA, "the tool bar above the view is not covered")
    return x0, y0, x1 - x0 + 1, y1 - y0 + 1


def check_screen(h, name, want_pos, want_size):
    box = magenta_box(h, name)
    if box is None:
        return
    x0, y0, bw, bh = box
    # The window sits at the screen's origin.
    print(f"view on screen: {bw}x{bh} at {x0},{y0}; page area {want_size} at {want_pos}")
    check(abs(x0 - want_pos[0]) <= 1 and abs(y0 - want_pos[1]) <= 1,
          f"the view's page starts at the page area's corner on screen ({x0},{y0} vs {want_pos})")
    check(abs(bw - want_size[0]) <= 1 and abs(bh - want_size[1]) <= 1,
          f"the view's page fills the page area on screen ({bw}x{bh} vs {want_size})")


def run_panel(s, h):
    """The Browser tab of the page places the view over its page area; the screen shows it there, also
    after the tab was left (the view hidden off-screen) and opened again, and after the area changed."""
    d = tempfile.mkdtemp(prefix="tarnel-e2e-panel-", dir=h.home)
    path = os.path.join(d, "magenta.html")
    with open(path, "w") as f:
        f.write("<html><body style='margin:0;background:#ff00ff'></body></html>")
    st = open_page(s, "file://" + path)
    check(isinstance(st, dict) and st.get("ok") is True, f"open a full-colour page ({st})")
    s.script("document.querySelector('[data-testid=workspace-tab-browser]').click(); return true;")
    s.wait_for("return !!document.querySelector('[data-testid=browser-close]');", 60)
    area, want_pos, want_size = check_view_over_area(s, "the Browser tab")
    g = ok_value(s.invoke("browser_debug_geometry"))
    check(g.get("stored_x") == area[0] and g.get("stored_y") == area[1], "the page's measured place reached the view")
    check_screen(h, "e2e-browser-panel-first.png", want_pos, want_size)

    s.script("document.querySelector('[data-testid=workspace-tab-skills]').click(); return true;")
    g = wait_geometry(s, lambda g: g.get("child_position") == [-10000, -10000])
    check(g.get("child_position") == [-10000, -10000] and g.get("visible") is False,
          f"leaving the Browser tab hides the view ({g})")

    # Back to the tab: the view returns at the area's full size (it used to keep a tiny size).
    s.script("document.querySelector('[data-testid=workspace-tab-browser]').click(); return true;")
    area, want_pos, want_size = check_view_over_area(s, "the Browser tab again after a hide")
    check_screen(h, "e2e-browser-panel.png", want_pos, want_size)

    # The element list's width changes the area; the view follows in both directions.
    toggle = "const b = document.querySelector('[data-testid=browser-collapse]') || " \
             "document.querySelector('[data-testid=browser-expand]'); if (b) b.click(); return !!b;"
    if s.script(toggle):
        check_view_over_area(s, "after the element list changed width")
        s.script(toggle)
        check_view_over_area(s, "after the element list changed back")

    s.script("document.querySelector('[data-testid=workspace-tab-skills]').click(); return true;")
    wait_geometry(s, lambda g: g.get("visible") is False)


class Proxy:
    """A forward proxy on 127.0.0.1 that answers pages itself and logs every request line."""

    def __init__(self):
        self.lines = []
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.lines.append(f"GET {self.path}")
                body = b"<html><head><title>Via proxy</title></head><body>proxied</body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_CONNECT(self):
                # Nothing leaves the machine: tunnels are refused.
                outer.lines.append(f"CONNECT {self.path}")
                self.send_response(502)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def run_agent_and_proxy(s, h, stand_in, site, link_ref):
    """The agent drives the view the Browser tab shows; the proxy dialog really routes the view."""
    s.script("document.querySelector('[data-testid=workspace-tab-browser]').click(); return true;")
    wait_until(lambda: (ok_value(s.invoke("browser_debug_geometry")) or {}).get("visible") is True, 60)
    stand_in.scripts.put(tool_answer("b1", "browser", {"action": "open", "url": site.url}))
    stand_in.scripts.put(tool_answer("b2", "browser", {"action": "snapshot"}))
    stand_in.scripts.put(tool_answer("b3", "browser", {"action": "click", "ref": "@" + link_ref}))
    stand_in.scripts.put(tool_answer("b4", "browser", {"action": "wait_for_navigation", "expected_url_contains": "second"}))
    stand_in.scripts.put(text_answer(["Opened the second page."]))
    send_text(s, "Open the fixture and follow its link")
    url = wait_until(lambda: (lambda u: u if isinstance(u, str) and u.endswith("/second.html") else None)(
        ok_value(s.invoke("browser_get_url"))), 120)
    check(url is not None, f"the agent's click took the Browser tab's view to the second page ({url})")
    done = wait_until(lambda: "Opened the second page." in s.script("return document.body.innerText;"), 120)
    check(done, "the agent's run ended with its answer")
    tool_texts = [json.loads(r[2]) for r in stand_in.requests[-1:]]
    results = [m.get("content") for m in tool_texts[0].get("messages", []) if m.get("role") == "tool"] if tool_texts else []
    check(any('"ok":true,"message":"Navigation completed"' in str(c) for c in results),
          f"the model read the navigation result ({results[-1:] if results else None})")
    g = ok_value(s.invoke("browser_debug_geometry"))
    check(g.get("visible") is True, "the view stays on the Browser tab")
    time.sleep(0.3)
    display, xauth = driver_display(h)
    if display:
        w, hh, rows = grab_display(display, xauth)
        with open(os.path.join(harness.ARGS.out_dir, "e2e-browser-agent.png"), "wb") as f:
            f.write(rgb_png(w, hh, rows))

    # The proxy dialog: set, reload, see the request at the proxy.
    proxy = Proxy()
    try:
        click(s, "[data-testid=menu-settings]")
        # The menu draws its entries a moment after the click on a loaded machine.
        check(wait_until(lambda: click_text(s, "[data-testid=menu-dropdown] *", "Set Proxy..."), 60),
              "the Settings menu opens the proxy dialog")
        s.wait_for("return !!document.querySelector('[data-testid=proxy-dialog]');", 60)
        s.script("document.getElementById('proxy-enabled').click(); return true;")
        s.wait_for("return !!document.querySelector('[data-testid=proxy-host]');", 60)
        type_into(s, "[data-testid=proxy-host]", "127.0.0.1")
        type_into(s, "[data-testid=proxy-port]", str(proxy.port))
        type_into(s, "[data-testid=proxy-username]", "ann")
        type_into(s, "[data-testid=proxy-password]", "pw-e2e-secret")
        click(s, "[data-testid=proxy-save]")
        closed = wait_until(lambda: s.script("return !document.querySelector('[data-testid=proxy-dialog]');"), 60)
        check(closed, "saving closes the dialog")
        settings = json.load(open(os.path.join(h.home, ".tarnel", "agent", "settings.json")))
        check(settings.get("proxy", {}).get("port") == proxy.port, "the proxy reached settings.json")
        target = "http://proxied.test/page"
        wait_until(lambda: ok_value(s.invoke("browser_is_initialized")) is True, 60)
        st = open_page(s, target)
        check(isinstance(st, dict) and st.get("title") == "Via proxy", f"the view loads through the proxy ({st})")
        check(f"GET {target}" in proxy.lines, f"the proxy saw the page request ({proxy.lines})")
        check(wait_until(lambda: any(l.startswith("CONNECT ") for l in proxy.lines), 60),
              f"the proxy test went through the proxy too ({proxy.lines})")
        got = ok_value(s.invoke("get_browser_proxy"))
        check(isinstance(got, dict) and got.get("password") is None and got.get("username") == "ann",
              f"the page never gets the password back ({got})")
        # Reopened, the dialog shows the record but not the password.
        click(s, "[data-testid=menu-settings]")
        check(wait_until(lambda: click_text(s, "[data-testid=menu-dropdown] *", "Set Proxy..."), 60),
              "the Settings menu opens the proxy dialog again")
        s.wait_for("return !!document.querySelector('[data-testid=proxy-password]');", 60)
        shown = s.script("return [document.querySelector('[data-testid=proxy-host]').value,"
                         " document.querySelector('[data-testid=proxy-password]').value];")
        check(shown == ["127.0.0.1", ""], f"the dialog shows the host and an empty password ({shown})")
        check("pw-e2e-secret" not in s.script("return document.documentElement.outerHTML;"),
              "the password is nowhere in the page")
        click(s, "[data-testid=proxy-clear]")
        wait_until(lambda: s.script("return !document.querySelector('[data-testid=proxy-host]');"), 60)
        s.script("document.querySelector('[data-testid=proxy-dialog] .icon-button').click(); return true;")
        wait_until(lambda: ok_value(s.invoke("browser_is_initialized")) is True, 60)
        before = len(proxy.lines)
        st = open_page(s, site.url)
        check(isinstance(st, dict) and st.get("ok") is True and len(proxy.lines) == before,
              "after clearing, the view goes direct")
    finally:
        proxy.close()


def run_hostile(s, h, stand_in, site):
    """Pages that work against the view: the agent's view stays off the chat while another tab shows, a
    dialog is answered and reported, a downloaded file never lands, a page stuck in a loop is stopped, and
    a view closed while blocked comes back with the next init."""
    s.script("document.querySelector('[data-testid=workspace-tab-skills]').click(); return true;")
    wait_geometry(s, lambda g: g.get("visible") is False)
    ok_value(s.invoke("browser_close"))
    check(ok_value(s.invoke("browser_is_initialized")) is False, "the closed view is gone at once")
    # The dialog page first: the drive-by page's own move to its download
    # would take over an open that follows it too closely, as in any browser.
    stand_in.scripts.put(tool_answer("h1", "browser", {"action": "open", "url": site.url + "dialog"}))
    stand_in.scripts.put(tool_answer("h2", "browser", {"action": "open", "url": site.url + "drive-by"}))
    # The drive-by page refuses its downloads on its own after the open has
    # answered (later on a busy machine); the agent waits for a move that
    # never comes (the one it tries is refused) and hears of them meanwhile.
    stand_in.scripts.put(tool_answer("h3", "browser", {"action": "wait_for_navigation", "timeout_ms": 20000}))
    stand_in.scripts.put(text_answer(["Looked at the hostile pages."]))
    send_text(s, "Open the dialog page and the drive-by page")
    done = wait_until(lambda: "Looked at the hostile pages." in s.script("return document.body.innerText;"), 180)
    check(done, "the agent's run over the hostile pages ended")
    body = json.loads(stand_in.requests[-1][2]) if stand_in.requests else {}
    results = [str(m.get("content")) for m in body.get("messages", []) if m.get("role") == "tool"]
    joined = "\n".join(results)
    check("The page showed an alert (dismissed)" in joined and "e2e alert text" in joined,
          f"the model was told of the alert ({results[-3:]})")
    check("A download the user did not start was refused" in joined, f"the model was told of the refused download ({results[-3:]})")
    check(ok_value(s.invoke("browser_is_initialized")) is True, "the agent created the view")
    g = ok_value(s.invoke("browser_debug_geometry"))
    check(g.get("visible") is False and g.get("child_position") == [-10000, -10000],
          f"the view the agent created does not cover the chat while the Skills tab shows ({g})")
    display, xauth = driver_display(h)
    if display:
        w, hh, rows = grab_display(display, xauth)
        with open(os.path.join(harness.ARGS.out_dir, "e2e-browser-agent-other-tab.png"), "wb") as f:
            f.write(rgb_png(w, hh, rows))
        magenta = sum(1 for y in range(0, hh, 8) for x in range(0, w, 8) if rows[y][3 * x:3 * x + 3] == bytes(MAGENTA))
        check(magenta == 0, f"no part of the agent's page is on the screen ({magenta} samples)")
    for name in ("payload.bin", ".bash_aliases", "bash_aliases"):
        found = [os.path.join(d, name) for d, _, files in os.walk(h.home) if name in files]
        check(not found, f"no {name} anywhere under the home folder ({found})")

    # A page stuck in a loop: stopped, and closing and opening again gives a working view. The drive-by
    # page's own move is over first (it would take the open's place).
    check(wait_until(lambda: "/aliases" in site.paths, 60), "the drive-by page tried its move")
    r = s.invoke("browser_open", {"url": site.url + "loop"})
    check(err(r) == "The page is not responding; its web process was stopped", f"a looping page is stopped ({r})")
    ok_value(s.invoke("browser_close"))
    ok_value(s.invoke("browser_init"))
    check(ok_value(s.invoke("browser_is_initialized")) is True, "init after the close makes a view")
    s.script("document.querySelector('[data-testid=workspace-tab-browser]').click(); return true;")
    # The user's own open: a page's dialogs would wait for the user here.
    st = open_page(s, site.url + "magenta")
    check(isinstance(st, dict) and st.get("title") == "Magenta", f"the new view opens a page ({st})")
    area, want_pos, want_size = check_view_over_area(s, "the Browser tab shows the agent's view")
    check_screen(h, "e2e-browser-after-close.png", want_pos, want_size)
    s.script("document.querySelector('[data-testid=workspace-tab-skills]').click(); return true;")
    wait_geometry(s, lambda g: g.get("visible") is False)


def written_keys(s, command, args):
    """The keys of a command's answer in the order the reply text gives them
    (the driver's own serialisation of a value does not keep that order)."""
    source = """
        const done = arguments[arguments.length - 1];
        window.webkit.messageHandlers.ipc.postMessage({cmd: arguments[0], args: arguments[1]})
          .then(r => done(typeof r === 'string' ? r : JSON.stringify(r)), e => done('postMessage: ' + e));
    """
    text = s.cmd("POST", "/execute/async", {"script": source, "args": [command, args]})
    try:
        return list(json.loads(text).get("value") or {})
    except (ValueError, AttributeError):
        return text


def err(reply):
    return reply.get("error") if isinstance(reply, dict) and not reply.get("ok") else None


def run(h, site, stand_in):
    prepare_home(h, stand_in)
    s = h.start()
    # Commands that wait (an open, the waits) answer within the driver's
    # time for a script even on a loaded machine.
    s.cmd("POST", "/timeouts", {"script": 300_000})
    # The page's start-up makes the view by itself, off the screen while another tab shows.
    check(wait_until(lambda: ok_value(s.invoke("browser_is_initialized")) is True, 120),
          "the start-up creates the browser's view")
    g = ok_value(s.invoke("browser_debug_geometry"))
    check(isinstance(g, dict) and g.get("child_position") == [-10000, -10000] and g.get("visible") is False,
          f"the view the start-up made waits off-screen while the Skills tab shows ({g})")
    click(s, "[data-testid=menu-help]")
    check(wait_until(lambda: click_text(s, "[data-testid=menu-dropdown] *", "Debug Logs"), 60), "the Help menu opens the logs")
    logs = wait_until(lambda: s.script(
        "const l = [...document.querySelectorAll('[data-testid=log-item]')].map(e => e.innerText);"
        " return l.some(t => t.includes('Browser initialized')) ? l : null;"), 60) or []
    check(any("Browser initialized" in l for l in logs) and not any("Failed to initialize browser" in l for l in logs),
          f"the start-up logs the browser's start ({logs})")
    harness.press(s, harness.ESCAPE)
    check(wait_until(lambda: s.script("return !document.querySelector('[data-testid=log-panel]');"), 10),
          "the logs close")
    ok_value(s.invoke("browser_close"))
    check(err(s.invoke("browser_snapshot")) == "Browser not initialized", "commands fail while no view exists")
    check(ok_value(s.invoke("browser_is_linux")) is True, "the panel uses its measured placement")
    s.invoke("browser_init")
    check(ok_value(s.invoke("browser_is_initialized")) is True, "browser_init creates the view")
    g = ok_value(s.invoke("browser_debug_geometry"))
    check(isinstance(g, dict) and g.get("child_position") == [-10000, -10000] and g.get("visible") is False,
          f"the new view waits off-screen ({g})")
    check(ok_value(s.invoke("browser_sync_position", {"x": 10, "y": 140, "width": 600, "height": 500})) is None,
          "sync position while hidden")
    check(ok_value(s.invoke("browser_show")) is None, "show")
    deadline = time.time() + 60
    while True:
        g = ok_value(s.invoke("browser_debug_geometry"))
        if g.get("child_position") == [10, 140] or time.time() > deadline:
            break
        time.sleep(0.1)
    check(g.get("child_position") == [10, 140] and g.get("child_size") == [600, 500],
          f"the view covers the given rectangle ({g.get('child_position')}, {g.get('child_size')})")
    url = ok_value(s.invoke("browser_get_url"))
    check(isinstance(url, str) and url.startswith("data:text/html;base64,"), "the welcome page is shown first")
    check(ok_value(s.invoke("browser_reload_welcome")) == "reloaded with lang=en, theme=light", "welcome reload")

    st = open_page(s, site.url)
    check(isinstance(st, dict) and st.get("ok") is True and st.get("message", "").startswith("Navigation completed"),
          f"open a loopback page ({st})")
    check(ok_value(s.invoke("browser_reload_welcome")) == "skipped: not on welcome page", "no reload after open")
    title = ok_value(s.invoke("browser_get_title"))
    check(title == "Fixture <one>", f"the page's own scripts reach no message handler ({title!r})")

    snap = ok_value(s.invoke("browser_snapshot"))
    check(isinstance(snap, list) and len(snap) >= 5, f"snapshot lists the elements ({snap})")
    refs = [e["ref"] for e in snap] if isinstance(snap, list) else []
    check(refs[:2] == ["e1", "e3"] or "e2" not in refs, f"the duplicate link leaves a gap in the references {refs}")
    pw = [e for e in snap if e.get("type") == "password"] if isinstance(snap, list) else []
    check(len(pw) == 1 and pw[0].get("value") == "•" * 7, f"password value masked ({pw})")
    check("hunter2" not in str(snap), "the password text never leaves the page")
    by_name = {e.get("name") or e.get("text"): e["ref"] for e in snap} if isinstance(snap, list) else {}
    user_ref = by_name.get("User name")
    btn_ref = by_name.get("Press")
    link_ref = by_name.get("Go to second")

    st = ok_value(s.invoke("browser_fill", {"refElem": user_ref, "text": 'Ann "<b>" 中文 😀'}))
    check(isinstance(st, dict) and st.get("action") == "fill", "fill")
    keys = written_keys(s, "browser_scroll", {"direction": "top"})
    check(keys == ["ok", "action", "message", "url", "title", "readyState"],
          f"an action's status comes with its keys in field order ({keys})")
    check(ok_value(s.invoke("browser_get_text", {"refElem": user_ref})) == 'Ann "<b>" 中文 😀', "read the filled text")
    ok_value(s.invoke("browser_click", {"refElem": btn_ref}))
    check(ok_value(s.invoke("browser_wait_for_text", {"text": 'clicked Ann "<b>"', "timeoutMs": 50000})) is True,
          "click ran the page's handler")
    check(ok_value(s.invoke("browser_wait_for_element", {"selector": "#nope", "timeoutMs": 300})) is False,
          "wait for a missing element times out with false")
    check(err(s.invoke("browser_wait_for_element", {"selector": "##bad"})) not in (None, ""),
          "an invalid selector fails at once")
    check(err(s.invoke("browser_click", {"refElem": "e99"})) == "Element e99 not found", "unknown reference")
    content = ok_value(s.invoke("browser_get_content"))
    check(isinstance(content, str) and len(content) == 12000, "content cut to 12,000 characters (200 KB page)")
    check(ok_value(s.invoke("browser_scroll", {"direction": "bottom"})).get("ok") is True, "scroll")

    # Concurrent scripts of several commands keep their answers apart.
    results = [None] * 6
    def one(i):
        results[i] = s.invoke("browser_get_title") if i % 2 else s.invoke("browser_get_url")
    threads = [threading.Thread(target=one, args=(i,)) for i in range(6)]
    [t.start() for t in threads]
    [t.join() for t in threads]
    check(all(ok_value(results[i]) == ("Fixture <one>" if i % 2 else site.url) for i in range(6)),
          "concurrent scripts each get their own answer")

    # A click that navigates: the navigation is not lost to the answer.
    st = ok_value(s.invoke("browser_click", {"refElem": link_ref}))
    check(isinstance(st, dict) and st.get("ok") is True, "click on a link")
    nav = ok_value(s.invoke("browser_wait_for_navigation", {"timeoutMs": 50000}))
    check(isinstance(nav, dict) and nav.get("ok") is True and nav.get("url", "").endswith("/second.html"),
          f"the click's navigation happened ({nav})")
    keys = written_keys(s, "browser_wait_for_navigation", {"timeoutMs": 1000})
    check(keys == ["ok", "message", "url", "previousUrl", "title", "readyState", "urlChanged"],
          f"a navigation result comes with its keys in field order ({keys})")
    check(err(s.invoke("browser_click", {"refElem": link_ref})) == f"Element {link_ref} not found",
          "old references are gone after a page load")
    second_url = nav.get("url")
    ok_value(s.invoke("browser_back"))
    # The second page's address holds the first one's: the wait asks for a
    # change away from it.
    nav = ok_value(s.invoke("browser_wait_for_navigation",
                            {"timeoutMs": 50000, "previousUrl": second_url, "requireUrlChange": True}))
    check(nav.get("ok") is True and nav.get("url") == site.url, f"back ({nav})")
    ok_value(s.invoke("browser_forward"))
    nav = ok_value(s.invoke("browser_wait_for_navigation", {"timeoutMs": 50000, "expectedUrlContains": "second"}))
    check(nav.get("ok") is True, "forward")

    # A local file through the program's loopback server.
    d = tempfile.mkdtemp(prefix="tarnel-e2e-file-", dir=h.home)
    path = os.path.join(d, "my page.html")
    with open(path, "w") as f:
        f.write("<html><head><title>Local file</title></head><body><a href='#x'>Anchor</a></body></html>")
    st = open_page(s, "file://" + path)
    check(isinstance(st, dict) and st.get("title") == "Local file" and "%20" in (st.get("url") or ""),
          f"a local file opens through the loopback server ({st})")
    served = st.get("url") if isinstance(st, dict) else ""
    with urllib.request.urlopen(urllib.request.Request(served, headers={"Range": "bytes=6-11"})) as r:
        check(r.status == 206 and r.read() == b"<head>", "the file server answers ranges")
    check(err(s.invoke("browser_open", {"url": "file://" + d})).startswith("File URL does not point to a file"),
          "a folder is refused")
    check(err(s.invoke("browser_open", {"url": "example.com"})).startswith("Invalid URL"), "an address without scheme")

    s.invoke("browser_hide")
    # The overlay moves its layer on the next frame.
    deadline = time.time() + 60
    while True:
        g = ok_value(s.invoke("browser_debug_geometry"))
        if g.get("child_position") == [-10000, -10000] or time.time() > deadline:
            break
        time.sleep(0.1)
    check(g.get("child_position") == [-10000, -10000] and g.get("visible") is False, f"hide moves the view away ({g})")
    run_panel(s, h)
    run_agent_and_proxy(s, h, stand_in, site, link_ref)
    run_hostile(s, h, stand_in, site)
    s.quit_app()


def main():
    site = Site()
    try:
        run_with_stand_in(lambda h, stand_in: run(h, site, stand_in))
    finally:
        site.close()


if __name__ == "__main__":
    main()
