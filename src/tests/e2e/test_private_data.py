#!/usr/bin/env python3
"""End-to-end test of where the window and its web engine keep their data, on
a home as a stock system makes it (mode 0755, umask 022): the main page
stores something in its local storage, the embedded browser opens a loopback
page that sets a cookie and local storage, and the program quits. Every
folder handed to the web engine is then 0700, and nothing the run wrote under
the home (the cookie above all) can be reached by another user. Folders left
open by an earlier version are narrowed at the next start-up.
"""

import http.server
import os
import stat
import threading

import harness
from harness import check, ok_value, wait_until

COOKIE = "COOKIE-SECRET-4242"
STORED = "STORAGE-SECRET-4343"
PAGE_STORED = "PAGE-SECRET-4444"

PAGE = ("<!DOCTYPE html><title>Cookie</title><p>set</p>"
        f"<script>localStorage.setItem('token', '{STORED}');</script>")


class Site:
    def __init__(self):
        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = PAGE.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Set-Cookie", f"sid={COOKIE}; Max-Age=86400; Path=/")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/set"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def open_to_others(home, path):
    """Whether another user could reach `path`: every folder from the home
    down to it lets others pass, and it lets them read (a folder: list)."""
    rel = os.path.relpath(path, home)
    walked = home
    for part in [""] + rel.split(os.sep)[:-1]:
        walked = os.path.join(walked, part) if part else walked
        if not mode(walked) & 0o011:
            return False
    return bool(mode(path) & 0o044)


def written(home, skip):
    for root, dirs, files in os.walk(home):
        dirs[:] = [d for d in dirs if os.path.join(root, d) not in skip]
        for name in dirs + files:
            yield os.path.join(root, name)


def holding(paths, text):
    """The files holding `text`, as UTF-8 or as the UTF-16 local storage keeps."""
    found = []
    for p in paths:
        if os.path.isfile(p) and not os.path.islink(p):
            try:
                with open(p, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if text.encode() in data or text.encode("utf-16-le") in data:
                found.append(p)
    return found


def run_once(h, site):
    s = h.start()
    s.script(f"localStorage.setItem('probe', '{PAGE_STORED}'); return true;")
    reply = s.invoke("browser_init")
    check(isinstance(reply, dict) and reply.get("ok"), f"browser_init answers ({reply})")
    check(wait_until(lambda: ok_value(s.invoke("browser_is_initialized")) is True, 60), "the view is made")
    st = ok_value(s.invoke("browser_open", {"url": site.url}))
    if isinstance(st, dict) and str(st.get("message", "")).startswith("Navigation started"):
        ok_value(s.invoke("browser_wait_for_navigation", {"timeoutMs": 50000, "expectedUrlContains": "/set"}))
    s.quit_app()
    check(h.exit_status(60) is not None, "the program ended")
    s.delete()


def body(h):
    os.chmod(h.home, 0o755)
    site = Site()
    try:
        run_once(h, site)
        data = os.path.join(h.home, ".local", "share", "dev.mavo.tarnel")
        browser = os.path.join(data, "browser-data")
        skip = {h.env["TMPDIR"]}
        paths = list(written(h.home, skip))
        # The folders the program hands the web engine.
        for folder in (data, os.path.join(data, "cache"), browser, os.path.join(browser, "cache")):
            if os.path.isdir(folder):
                check(mode(folder) == 0o700, f"{os.path.relpath(folder, h.home)} is 0700 ({oct(mode(folder))})")
            else:
                check(folder != data and folder != browser, f"{folder} was made")
        # What the web engine wrote, wherever it wrote it.
        engine = [p for p in paths if os.path.basename(h.wrapper) not in p and "program-stderr" not in p
                  and os.path.basename(h.status_file) not in p]
        exposed = [os.path.relpath(p, h.home) for p in engine if open_to_others(h.home, p)]
        check(not exposed, f"nothing written under the home is open to others ({exposed})")
        for text in (COOKIE, STORED, PAGE_STORED):
            found = holding(engine, text)
            check(found, f"{text} was kept somewhere ({len(found)} files)")
            reachable = [p for p in found if open_to_others(h.home, p)]
            check(not reachable, f"no file holding {text} is open to others ({reachable})")

        # An earlier version's folders, open to all, are narrowed at start-up.
        for folder in (data, browser):
            os.chmod(folder, 0o755)
        s = h.start()
        check(mode(data) == 0o700, f"the data folder is narrowed at start-up ({oct(mode(data))})")
        check(mode(browser) == 0o700, f"the browser's folder is narrowed at start-up ({oct(mode(browser))})")
        s.quit_app()
        h.exit_status(60)
        s.delete()
    finally:
        site.close()


if __name__ == "__main__":
    # As a stock system starts a user's programs.
    os.umask(0o022)
    harness.main(body)
