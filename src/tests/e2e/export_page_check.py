#!/usr/bin/python3
"""Opens an exported session page in a real WebKit view (run under Xvfb) and
prints what the page drew, as one JSON line: the title, the header fields,
each row's class, label and text, and whether any script other than the
page's own ran (window.__injected)."""

import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

PROBE = """
JSON.stringify({
  title: document.title,
  scripts: document.scripts.length,
  injected: !!window.__injected,
  id: document.getElementById('session-id').textContent,
  count: document.getElementById('message-count').textContent,
  rows: Array.from(document.querySelectorAll('#messages > .message')).map(m => ({
    cls: m.className,
    label: m.querySelector('.role').textContent,
    text: m.querySelector('.content').textContent,
    markup: m.querySelector('.content').children.length,
  })),
})
"""


def main(path):
    result = {}
    view = WebKit2.WebView()
    win = Gtk.OffscreenWindow()
    win.add(view)
    win.show_all()

    def probed(v, res):
        try:
            value = v.evaluate_javascript_finish(res)
            result["page"] = json.loads(value.to_string())
        except Exception as e:  # noqa: BLE001
            result["error"] = str(e)
        Gtk.main_quit()

    def changed(v, event):
        if event == WebKit2.LoadEvent.FINISHED:
            v.evaluate_javascript(PROBE, -1, None, None, None, probed)

    view.connect("load-changed", changed)
    GLib.timeout_add_seconds(30, lambda: (result.setdefault("error", "timeout"), Gtk.main_quit()))
    with open(path, encoding="utf-8") as f:
        view.load_html(f.read(), "file:///export.html")
    Gtk.main()
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1])
