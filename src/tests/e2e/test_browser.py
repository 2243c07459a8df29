#!/usr/bin/env python3
"""End-to-end test of the embedded browser in the real window under Xvfb:
the browser view is created over the main view, opens a loopback page served
by this test and a local file (through the program's own file server),
snapshots it (password masked), clicks a link that navigates, fills, reads,
waits, goes back and forward, and keeps remote pages away from every command.
Shares the harness of test_window.py.
"""

import http.server
import os
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_window as tw  # noqa: E402
from test_window import check, ok_value  # noqa: E402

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


class Site:
    def __init__(self):
        big = "x" * 200_000

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = (SECOND if self.path.startswith("/second") else PAGE % big).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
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


def err(reply):
    return reply.get("error") if isinstance(reply, dict) and not reply.get("ok") else None


def run(h, site):
    s = h.start()
    check(err(s.invoke("browser_snapshot")) == "Browser not initialized", "commands fail before the view exists")
    check(ok_value(s.invoke("browser_is_linux")) is True, "the panel uses its measured placement")
    # The workspace initialises the view; make sure it exists.
    s.invoke("browser_init")
    check(ok_value(s.invoke("browser_is_initialized")) is True, "browser_init creates the view")
    g = ok_value(s.invoke("browser_debug_geometry"))
    check(isinstance(g, dict) and g.get("child_position") == [-10000, -10000] and g.get("visible") is False,
          f"the new view waits off-screen ({g})")
    check(ok_value(s.invoke("browser_sync_position", {"x": 10, "y": 140, "width": 600, "height": 500})) is None,
          "sync position while hidden")
    check(ok_value(s.invoke("browser_show")) is None, "show")
    deadline = time.time() + 3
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

    st = ok_value(s.invoke("browser_open", {"url": site.url}))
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
    check(ok_value(s.invoke("browser_get_text", {"refElem": user_ref})) == 'Ann "<b>" 中文 😀', "read the filled text")
    ok_value(s.invoke("browser_click", {"refElem": btn_ref}))
    check(ok_value(s.invoke("browser_wait_for_text", {"text": 'clicked Ann "<b>"', "timeoutMs": 3000})) is True,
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
    nav = ok_value(s.invoke("browser_wait_for_navigation", {"timeoutMs": 5000}))
    check(isinstance(nav, dict) and nav.get("ok") is True and nav.get("url", "").endswith("/second.html"),
          f"the click's navigation happened ({nav})")
    check(err(s.invoke("browser_click", {"refElem": link_ref})) == f"Element {link_ref} not found",
          "old references are gone after a page load")
    ok_value(s.invoke("browser_back"))
    nav = ok_value(s.invoke("browser_wait_for_navigation", {"timeoutMs": 5000, "expectedUrlContains": site.url}))
    check(nav.get("ok") is True and nav.get("url") == site.url, f"back ({nav})")
    ok_value(s.invoke("browser_forward"))
    nav = ok_value(s.invoke("browser_wait_for_navigation", {"timeoutMs": 5000, "expectedUrlContains": "second"}))
    check(nav.get("ok") is True, "forward")

    # A local file through the program's loopback server.
    d = tempfile.mkdtemp(prefix="tarnel-e2e-file-", dir=h.home)
    path = os.path.join(d, "my page.html")
    with open(path, "w") as f:
        f.write("<html><head><title>Local file</title></head><body><a href='#x'>Anchor</a></body></html>")
    st = ok_value(s.invoke("browser_open", {"url": "file://" + path}))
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
    deadline = time.time() + 3
    while True:
        g = ok_value(s.invoke("browser_debug_geometry"))
        if g.get("child_position") == [-10000, -10000] or time.time() > deadline:
            break
        time.sleep(0.1)
    check(g.get("child_position") == [-10000, -10000] and g.get("visible") is False, f"hide moves the view away ({g})")
    s.quit_app()


def main():
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--xvfb-run", required=True)
    p.add_argument("--out-dir", required=True)
    tw.ARGS = p.parse_args()
    site = Site()
    h = tw.Harness()
    try:
        run(h, site)
    except Exception as e:  # noqa: BLE001
        check(False, f"unexpected error: {e!r}")
    finally:
        h.close()
        site.close()
    if tw.FAILURES:
        print(f"{len(tw.FAILURES)} check(s) failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
