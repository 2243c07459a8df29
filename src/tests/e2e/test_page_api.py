#!/usr/bin/env python3
"""End-to-end test of what the framework gives every window and page: the
window carries the program's icon (_NET_WM_ICON on its X window, 256 x 256
among its sizes), and the page-API global object with its clipboard, dialog
and shell add-ons is in the main view, each add-on answering one call through
the same channel and rules as the page's own calls, and what the access table
does not grant refused.
"""

import json
import os
import shutil
import subprocess
import tempfile

import harness
from harness import check, driver_display


def call(s, expression):
    """Runs an async expression in the page; its value or {'error': text}."""
    source = """
        const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => (%s)).then(v => done({value: v === undefined ? null : v}),
                                                 e => done({error: String(e)}));
    """ % expression
    return s.cmd("POST", "/execute/async", {"script": source, "args": []})


def icon_sizes(h):
    """The sizes in the main window's _NET_WM_ICON, read with xprop."""
    display, xauth = driver_display(h)
    env = dict(os.environ, DISPLAY=display.decode() if display else "")
    if xauth:
        env["XAUTHORITY"] = xauth.decode()
    # -len: the whole property (xprop cuts what it reads at 250,000 bytes).
    out = subprocess.run(["xprop", "-len", "4000000", "-notype", "-name", "Tarnel", "-f", "_NET_WM_ICON", "32c", " = $0+",
                          "_NET_WM_ICON"], env=env, capture_output=True,
                         text=True, timeout=30).stdout
    values = out.split("=", 1)[1] if "=" in out else ""
    numbers = [int(v) for v in values.replace("\n", ",").split(",") if v.strip().isdigit()]
    sizes, i = [], 0
    while i + 2 <= len(numbers):
        w, hh = numbers[i], numbers[i + 1]
        if w <= 0 or hh <= 0:
            break
        sizes.append((w, hh, numbers[i + 2:i + 2 + w * hh]))
        i += 2 + w * hh
    return sizes


def run(h, answers):
    s = h.start()
    sizes = icon_sizes(h)
    big = [p for (w, hh, p) in sizes if (w, hh) == (256, 256)]
    check(bool(big), f"the window carries a 256 x 256 icon (sizes {[(w, hh) for w, hh, _ in sizes]})")
    if big:
        pixels = big[0]
        opaque = sum(1 for p in pixels if (p >> 24) & 0xff == 0xff)
        clear = sum(1 for p in pixels if (p >> 24) & 0xff == 0)
        check(len(pixels) == 256 * 256 and opaque > 30000 and clear > 1000,
              f"the icon has drawn and transparent pixels ({len(pixels)} pixels: {opaque} opaque, {clear} clear)")

    check(s.script("return typeof window.__TARNEL__ === 'object' && "
                   "['clipboardManager', 'dialog', 'shell'].every(k => typeof window.__TARNEL__[k] === 'object');"),
          "the page-API object and its three add-ons are in the page")
    r = call(s, "window.__TARNEL__.clipboardManager.writeText('e2e clip 中')"
                ".then(() => window.__TARNEL__.clipboardManager.readText())")
    check(r == {"value": "e2e clip 中"}, f"the clipboard add-on writes and reads text ({r})")
    r = call(s, "window.__TARNEL__.dialog.message('Hello from the page API', {title: 'API'})")
    check(r == {"value": None}, f"the dialog add-on shows a message ({r})")
    with open(answers + ".requests") as f:
        asked = [json.loads(line) for line in f]
    check(any(a.get("message") == "Hello from the page API" for a in asked),
          f"the message reached the native dialog ({asked})")
    r = call(s, "window.__TARNEL__.shell.open('https://127.0.0.1:1/')")
    check(r == {"value": None}, f"the shell add-on opens a web address ({r})")
    r = call(s, "window.__TARNEL__.shell.open('file:///etc/passwd')")
    check("failed regex validation" in str(r.get("error")), f"the shell add-on keeps the opening rules ({r})")
    # What the access table does not grant is refused, whichever way
    # the page asks: the add-ons' other calls, a window setter.
    for expression in ["window.__TARNEL__.clipboardManager.writeHtml('<b>x</b>')",
                       "window.__TARNEL__.clipboardManager.clear()",
                       "window.__TARNEL__.shell.Command.create('sh', ['-c', 'touch /tmp/x']).execute()",
                       "window.__TARNEL__.shell.Command.create('sh').spawn()",
                       "window.__TARNEL__.core.invoke('plugin:window|set_title', {value: 'x'})"]:
        r = call(s, expression)
        check("not allowed by ACL" in str(r.get("error")), f"{expression} is refused by the access table ({r})")
    r = call(s, "window.__TARNEL__.clipboardManager.readText()")
    check(r == {"value": "e2e clip 中"}, f"the refused calls left the clipboard as it was ({r})")
    r = call(s, "Promise.all([window.__TARNEL__.app.getName(), window.__TARNEL__.app.getIdentifier()])")
    check(r == {"value": ["Tarnel", "dev.mavo.tarnel"]}, f"the page-API object names the program ({r})")
    r = call(s, "window.__TARNEL__.core.invoke('get_ui_theme')")
    check(r == {"value": "light"}, f"the page-API object calls commands ({r})")
    # A native event reaches the object's listener once, and the page's
    # own sink once, also when the page has wrapped its sink (as a page
    # that watches its events does).
    r = call(s, """(async () => {
        const seen = {api: 0, page: 0, output: null};
        const sink = window.__TARNEL_EVENT__;
        window.__TARNEL_EVENT__ = (name, payload) => {
            if (name === 'shell_output') seen.page += 1;
            return sink && sink(name, payload);
        };
        const got = new Promise(res => window.__TARNEL__.event.listen('shell_output', e => {
            seen.api += 1; seen.output = e.payload.output; res(); }));
        await window.__TARNEL__.core.invoke('shell_execute', {command: 'echo page-api-$((6*7))', cwd: ''});
        await got;
        await new Promise(res => setTimeout(res, 300));
        window.__TARNEL_EVENT__ = sink;
        return seen;
    })()""")
    v = r.get("value") or {}
    check(v.get("api") == 1 and v.get("page") == 1 and "page-api-42" in str(v.get("output")),
          f"a native event reaches the page-API listener and the page's sink once each ({r})")
    s.quit_app()


def main():
    answers_dir = tempfile.mkdtemp(prefix="tarnel-e2e-page-api-")
    answers = os.path.join(answers_dir, "answers.json")
    with open(answers, "w") as f:
        json.dump({"message": True}, f)
    os.environ["TARNEL_DIALOG_ANSWERS"] = answers
    try:
        harness.main(lambda h: run(h, answers), done_text=None)
    finally:
        shutil.rmtree(answers_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
