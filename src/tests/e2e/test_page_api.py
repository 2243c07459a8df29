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
    modules(s, h)
    s.quit_app()


def modules(s, h):
    """Each module of the page-API object answers its main calls."""
    check(s.script("return ['image', 'menu', 'mocks', 'path', 'tray', 'webview']"
                   ".every(k => typeof window.__TARNEL__[k] === 'object');"),
          "the page-API object has its image, menu, mocks, path, tray and webview modules")
    # An event the page emits reaches the page's listeners with its payload:
    # the object's and the page's own sink.
    r = call(s, """(async () => {
        const seen = {api: null, page: null};
        const sink = window.__TARNEL_EVENT__;
        window.__TARNEL_EVENT__ = (name, payload) => {
            if (name === 'page-ping') seen.page = payload;
            return sink && sink(name, payload);
        };
        const got = new Promise(res => window.__TARNEL__.event.listen('page-ping', e => { seen.api = e.payload; res(); }));
        await window.__TARNEL__.event.emit('page-ping', {n: 42, text: 'ping 中'});
        await got;
        window.__TARNEL_EVENT__ = sink;
        return seen;
    })()""")
    ping = {"n": 42, "text": "ping 中"}
    check(r == {"value": {"api": ping, "page": ping}}, f"an emitted event reaches the page's listeners ({r})")
    r = call(s, "window.__TARNEL__.event.emit('bad name!', 1)")
    check("alphanumeric" in str(r.get("error")), f"an event name out of its characters is refused ({r})")

    r = call(s, """(async () => {
        const p = window.__TARNEL__.path;
        return [await p.appDataDir(), await p.appConfigDir(), await p.appCacheDir(), await p.appLogDir(),
                await p.resourceDir(), await p.join('a', 'b/../c', 'd.txt'), await p.resolve('/x', 'y', '..', 'z'),
                await p.basename('/p/q/file.tar.gz', '.gz'), await p.dirname('/p/q/file.txt'),
                await p.extname('/p/q/file.txt'), await p.isAbsolute('/p'), p.sep()];
    })()""")
    app = "dev.mavo.tarnel"
    want = [f"{h.home}/.local/share/{app}", f"{h.home}/.config/{app}", f"{h.home}/.cache/{app}",
            f"{h.home}/.local/share/{app}/logs", os.path.dirname(os.path.realpath(harness.ARGS.binary)),
            "a/c/d.txt", "/x/z", "file.tar", "/p/q", "txt", True, "/"]
    check(r == {"value": want}, f"the path module gives the folders and path names ({r}, wanted {want})")

    png = list(harness.rgb_png(2, 1, [bytes([255, 0, 0, 0, 0, 255])]))
    r = call(s, """(async () => {
        const {Image} = window.__TARNEL__.image;
        const a = await Image.fromBytes(%s);
        const out = {size: await a.size(), rgba: Array.from(await a.rgba())};
        const b = await Image.new([1, 2, 3, 4], 1, 1);
        out.made = await b.size();
        await b.close();
        out.closed = await b.size().then(() => 'still there', e => String(e));
        return out;
    })()""" % json.dumps(png))
    v = r.get("value") or {}
    check(v.get("size") == {"width": 2, "height": 1} and v.get("rgba") == [255, 0, 0, 255, 0, 0, 255, 255]
          and v.get("made") == {"width": 1, "height": 1} and "not found" in str(v.get("closed")),
          f"the image module reads a PNG's size and pixels, makes and closes an image ({r})")

    r = call(s, """(async () => {
        const {Menu, MenuItem, CheckMenuItem} = window.__TARNEL__.menu;
        const item = await MenuItem.new({id: 'e2e-open', text: 'Open'});
        const wrap = await CheckMenuItem.new({id: 'e2e-wrap', text: 'Wrap', checked: true});
        const menu = await Menu.new({items: [item]});
        await menu.append(wrap);
        const items = (await menu.items()).map(i => i.id);
        await item.setText('Open…');
        const shown = await menu.popup({x: 40, y: 40});
        return {items, text: await item.text(), checked: await wrap.isChecked(), shown};
    })()""")
    check(r == {"value": {"items": ["e2e-open", "e2e-wrap"], "text": "Open…", "checked": True, "shown": None}},
          f"the menu module builds a menu and shows it in the window ({r})")

    r = call(s, "window.__TARNEL__.tray.TrayIcon.new({id: 'e2e-tray', tooltip: 'Tarnel'})")
    check(r == {"error": "not available on this desktop"}, f"the tray module says a bare display has no tray ({r})")

    r = call(s, """(async () => {
        const w = window.__TARNEL__.webview;
        const all = (await w.getAllWebviews()).map(v => v.label);
        const me = w.getCurrentWebview();
        const hidden = await me.hide().then(() => 'hidden', e => String(e));
        return {all, label: me.label, position: await me.position(), size: await me.size(), hidden};
    })()""")
    v = r.get("value") or {}
    size = v.get("size") or {}
    check("main" in (v.get("all") or []) and v.get("label") == "main" and v.get("position") == {"x": 0, "y": 0}
          and size.get("width", 0) > 100 and size.get("height", 0) > 100
          and "not allowed by ACL" in str(v.get("hidden")),
          f"the webview module lists the views, gives the main view's place, refuses what is not granted ({r})")

    r = call(s, """(async () => {
        const t = window.__TARNEL__;
        t.mocks.mockIPC((cmd, args) => ({cmd, args}));
        t.mocks.mockWindows('other', 'second');
        const out = {answer: await t.core.invoke('anything', {a: 1}), current: t.window.getCurrentWindow().label,
                     windows: (await t.window.getAllWindows()).map(w => w.label)};
        t.mocks.clearMocks();
        out.after = t.window.getCurrentWindow().label;
        out.real = await t.core.invoke('get_ui_theme');
        return out;
    })()""")
    check(r == {"value": {"answer": {"cmd": "anything", "args": {"a": 1}}, "current": "other",
                          "windows": ["other", "second"], "after": "main", "real": "light"}},
          f"the mocks module replaces calls and windows inside the page, and clears them ({r})")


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
