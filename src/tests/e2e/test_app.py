#!/usr/bin/env python3
"""End-to-end tests of initialisation, the status bar, the model dialogs, the
memory commands and the editor with its native dialogs, in the real window
under Xvfb.

Native dialogs are answered from a file named by TARNEL_DIALOG_ANSWERS, which
the program honours only with --automation.
"""

import json
import os
import shutil
import tempfile

import harness
from harness import (check, ok_value, click, click_in, click_text, type_into, text_of, wait_until, load_json, shot,
                     press, CODE_EDITOR, CTRL, ESCAPE)

# The style of the costly focus form, as the page's build knows it (ui/build/focusRules.mjs).
FOCUS_RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "ui", "build", "focusRules.mjs")
COSTLY_FOCUS = next(line.split("= /", 1)[1].rsplit("/;", 1)[0] for line in open(FOCUS_RULES, encoding="utf-8")
                    if line.startswith("export const NOT_FOCUSED_WITHIN_ABOVE"))

# The page's style as it stands: its style sheets by address, the font faces they declare that
# are not loaded, and the selectors of the costly focus form in any sheet. A sheet or a font face
# that arrives while a long conversation is on the page makes the engine restyle (and, for a
# face, lay out) every element: seconds.
PAGE_STYLE = """
    const costly = new RegExp(arguments[0]);
    const rules = (list) => [...list].flatMap(r => [r, ...(r.cssRules ? rules(r.cssRules) : [])]);
    const sheets = [...document.styleSheets, ...(document.adoptedStyleSheets || [])];
    return {
        links: sheets.map(s => s.href).filter(Boolean),
        unloaded: [...document.fonts].filter(f => f.status !== 'loaded').map(f => `${f.family} ${f.style} ${f.weight}`),
        costly: sheets.flatMap(s => { try { return rules(s.cssRules); } catch (e) { return []; } })
            .map(r => r.selectorText || '').filter(t => t.split(',').some(one => costly.test(one))),
    };
"""


def model_ids(models, provider):
    p = (models or {}).get("providers", {}).get(provider)
    return None if p is None else [(m["id"], m["name"]) for m in p["models"]]


def run(h, answers):
    agent_dir = os.path.join(h.home, ".tarnel", "agent")
    os.makedirs(agent_dir, exist_ok=True)
    # A fresh HOME whose settings name a model of the built-in registry.
    with open(os.path.join(agent_dir, "settings.json"), "w") as f:
        json.dump({"active_provider": "deepseek", "active_model": "deepseek-chat"}, f)

    s = h.start()
    # --- initialisation and the status bar ---
    check(ok_value(s.invoke("initialize")) == [], "initialize answers no start-up notices (the page initialised first)")
    models_file = os.path.join(agent_dir, "models.json")
    check("deepseek" in (load_json(models_file) or {}).get("providers", {}),
          "models.json was created from the built-in registry")
    status = ok_value(s.invoke("get_status"))
    check(isinstance(status, dict) and status.get("provider") == "deepseek"
          and status.get("model") == "deepseek-chat" and status.get("tool_mode") == "build",
          f"get_status names provider, model and mode: {status}")
    # The figures are measured when the session and settings are free; the
    # page's own start-up commands may hold them a moment, and the answer
    # then carries the last figures, none yet right after the start.
    measured = wait_until(lambda: (st := ok_value(s.invoke("get_status"))) and st.get("context_stats") and st, 60)
    check(isinstance(measured, dict) and (measured.get("context_stats") or {}).get("max_tokens") == 128000,
          f"get_status measures the context against the model's window: {measured}")
    model_chip = wait_until(lambda: "deepseek" in (text_of(s, "[data-testid=status-model]") or "")
                            and text_of(s, "[data-testid=status-model]"))
    check(model_chip == "deepseek:deepseek-chat", f"status bar shows provider and model: {model_chip}")
    check(text_of(s, "[data-testid=status-mode]") == "BUILD", "status bar shows the build mode")
    ctx = wait_until(lambda: "128k" in (text_of(s, "[data-testid=status-context]") or "")
                     and text_of(s, "[data-testid=status-context]"))
    check(ctx == "0k / 128k (0%)", f"status bar shows the context use: {ctx}")
    shot(s, "e2e-app-status.png")

    # --- memory ---
    check(ok_value(s.invoke("write_memory", {"content": "### Deploy\nrun the deploy script\n"})) is None,
          "write_memory")
    hits = ok_value(s.invoke("search_memory", {"query": "deploy script", "limit": 5}))
    check(isinstance(hits, list) and hits and hits[0]["path"] == "MEMORY.md" and hits[0]["score"] == 6.0,
          f"search_memory finds the phrase first: {hits}")
    r = s.invoke("read_memory_file", {"path": "../settings.json"})
    check(r.get("error") == "Invalid memory file path", f"read_memory_file refuses a climbing path: {r}")

    # The memory dialog reads the long-term file and searches it.
    click(s, "[data-testid=menu-settings]")
    check(click_text(s, "[data-testid=menu-dropdown] button", "Memory Management..."), "menu opens the memory dialog")
    memory_text = wait_until(lambda: "deploy script" in (text_of(s, "[data-testid=memory-text]") or "")
                             and text_of(s, "[data-testid=memory-text]"))
    check(memory_text and "### Deploy" in memory_text, f"the memory dialog shows MEMORY.md: {memory_text!r}")
    type_into(s, "[data-testid=memory-dialog] input.grow", "deploy script")
    click(s, "[data-testid=memory-search]")
    found = wait_until(lambda: text_of(s, "[data-testid=memory-hits]"))
    check(found and "MEMORY.md" in found and "L1-L2" in found, f"the memory search lists its hits: {found!r}")
    shot(s, "e2e-app-memory.png")
    s.script("document.querySelector('[data-testid=memory-dialog] .dialog-header button').click();")
    s.wait_for("return !document.querySelector('[data-testid=memory-dialog]');")

    # --- model dialog: add ---
    click(s, "[data-testid=menu-settings]")
    check(click_text(s, "[data-testid=menu-dropdown] button", "New Model..."), "menu opens the new-model dialog")
    s.wait_for("return !!document.querySelector('[data-testid=model-config-dialog]');")
    type_into(s, "input[name=provider]", "e2e")
    type_into(s, "input[name=id]", "e2e-model")
    type_into(s, "input[name=name]", "E2E Model")
    type_into(s, "input[name=baseUrl]", "http://127.0.0.1:9/v1")
    type_into(s, "input[name=apiKeyEnv]", "E2E_KEY")
    shot(s, "e2e-app-model-add.png")
    click(s, "[data-testid=model-submit]")
    added = wait_until(lambda: model_ids(load_json(models_file), "e2e"))
    check(added == [("e2e-model", "E2E Model")], f"the new model is in models.json: {added}")
    entry = (load_json(models_file) or {}).get("providers", {}).get("e2e", {}).get("models", [{}])[0]
    check(entry.get("api_key_env") == "E2E_KEY" and entry.get("base_url") == "http://127.0.0.1:9/v1"
          and entry.get("input") == ["text"], f"the new entry holds the typed fields: {entry}")
    s.wait_for("return !document.querySelector('[data-testid=model-config-dialog]');")

    # --- model dialog: edit ---
    click(s, "[data-testid=menu-settings]")
    click_text(s, "[data-testid=menu-dropdown] button", "Select Model...")
    s.wait_for("return [...document.querySelectorAll('[data-testid=model-row]')]"
               ".some(r => r.textContent.includes('E2E Model'));")
    s.script("""
        const row = [...document.querySelectorAll('[data-testid=model-row]')]
          .find(r => r.textContent.includes('E2E Model'));
        row.querySelector('button[title=Edit]').click();
    """)
    s.wait_for("return !!document.querySelector('[data-testid=model-config-dialog]');")
    type_into(s, "input[name=name]", "E2E Renamed")
    click(s, "[data-testid=model-submit]")
    edited = wait_until(lambda: model_ids(load_json(models_file), "e2e") == [("e2e-model", "E2E Renamed")]
                        and model_ids(load_json(models_file), "e2e"))
    check(edited == [("e2e-model", "E2E Renamed")], f"the edit is in models.json: {edited}")
    s.wait_for("return !document.querySelector('[data-testid=model-config-dialog]');")

    # --- model dialog: delete ---
    if not s.script("return !!document.querySelector('[data-testid=model-selector]');"):
        click(s, "[data-testid=menu-settings]")
        click_text(s, "[data-testid=menu-dropdown] button", "Select Model...")
    s.wait_for("return [...document.querySelectorAll('[data-testid=model-row]')]"
               ".some(r => r.textContent.includes('E2E Renamed'));")
    s.script("""
        const row = [...document.querySelectorAll('[data-testid=model-row]')]
          .find(r => r.textContent.includes('E2E Renamed'));
        row.querySelector('button[title=Delete]').click();
    """)
    s.script("""
        const row = [...document.querySelectorAll('[data-testid=model-row]')]
          .find(r => r.textContent.includes('E2E Renamed'));
        row.querySelector('button[title="Confirm delete"]').click();
    """)
    gone = wait_until(lambda: model_ids(load_json(models_file), "e2e") is None)
    check(gone, "the deleted model and its emptied provider are gone from models.json")
    shot(s, "e2e-app-model-list.png")
    s.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
    if s.script("return !!document.querySelector('[data-testid=model-selector]');"):
        s.script("document.querySelector('[data-testid=model-selector] button[aria-label]').click();")

    # --- editor: a file opened by the agent's editor tool, edited, saved ---
    work = os.path.join(h.home, "work")
    os.makedirs(work, exist_ok=True)
    notes = os.path.join(work, "notes.md")
    with open(notes, "w") as f:
        f.write("# Notes\n")
    # The payload the editor tool sends for {"action": "open", "path": notes}
    # (its exact form is checked by the native editor tool tests).
    payload = {"action": "open", "file": {"path": notes, "name": "notes.md", "content": "# Notes\n",
                                          "language": "markdown", "isDirty": False}}
    # Every font face the page declares is loaded at its start, and the code editor's style is
    # part of the page's: showing the first file brings no style sheet and no font face later.
    # (Before: the editor's sheets and its icon font came with the first file, a formula's
    # letters with the first formula.)
    start = wait_until(lambda: (lambda st: st if not st["unloaded"] else None)(s.script(PAGE_STYLE, COSTLY_FOCUS)), 10) \
        or s.script(PAGE_STYLE, COSTLY_FOCUS)
    check(not start["unloaded"], f"the page's font faces are all loaded at its start: {start['unloaded'][:6]}")
    check(not start["costly"], f"no style rule of the costly focus form: {start['costly']}")
    # The panel listens while it is shown. Showing it, the first file, the pointer over the text
    # (the editor's hover comes up after a moment), a click, the suggestion list, the find
    # widget, leaving the tab (which closes its editor) and coming back change nothing of the
    # document's style: the engine answers each sheet put in, taken out or rewritten by
    # restyling the whole page, seconds beside a long conversation. (Before: the editor's
    # colours came with the first file, its list and its decorations with their first showing,
    # and all of them went with the editor at each switch away from the tab.)
    harness.style_changes(s, True)
    click(s, "[data-testid=workspace-tab-editor]")
    s.wait_for("return !!document.querySelector('[data-testid=editor-panel]');")
    s.script("window.__TARNEL_EVENT__('editor_state_changed', arguments[0]);", payload)
    tab = wait_until(lambda: text_of(s, "[data-testid=editor-filetab]"))
    check(tab is not None and "notes.md" in tab, f"the editor shows the agent's file: {tab}")
    s.wait_for(f"return !!{CODE_EDITOR}.querySelector('.monaco-editor textarea');", 60)
    xy = s.script(f"const r = {CODE_EDITOR}.querySelector('.monaco-editor .view-lines').getBoundingClientRect(); return [r.left + 20, r.top + 8];")
    harness.pointer(s, harness.pointer_to(xy[0], xy[1]))
    s.script("return new Promise(r => setTimeout(() => r(true), 1500));")
    shown = s.script(PAGE_STYLE, COSTLY_FOCUS)
    check(shown["links"] == start["links"] and not shown["unloaded"],
          f"the first file shown and hovered brings no style sheet or font face: {[l for l in shown['links'] if l not in start['links']]} {shown['unloaded'][:6]}")
    check(not shown["costly"], f"no style rule of the costly focus form with the editor shown: {shown['costly']}")
    click_in(s, CODE_EDITOR, ".monaco-editor .view-lines")
    # (the editor's parts come up over a few frames after its text shows)
    s.script("return new Promise(r => setTimeout(() => r(true), 1000));")
    chord = lambda key: s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": CTRL}, {"type": "keyDown", "value": key},
        {"type": "keyUp", "value": key}, {"type": "keyUp", "value": CTRL}]}]})
    chord(" ")
    check(wait_until(lambda: s.script(f"return !!{CODE_EDITOR}.querySelector('.suggest-widget.visible');"), 10),
          "Ctrl+Space shows the editor's suggestion list")
    press(s, ESCAPE)
    chord("f")
    check(wait_until(lambda: s.script(f"return !!{CODE_EDITOR}.querySelector('.find-widget.visible');"), 10),
          "Ctrl+F shows the editor's find widget")
    press(s, ESCAPE)
    s.script("return new Promise(r => setTimeout(() => r(true), 500));")
    click(s, "[data-testid=workspace-tab-skills]")
    check(wait_until(lambda: s.script(f"return !{CODE_EDITOR}.querySelector('.monaco-editor');"), 10), "the Editor tab is left")
    click(s, "[data-testid=workspace-tab-editor]")
    s.wait_for(f"return !!{CODE_EDITOR}.querySelector('.monaco-editor textarea');", 60)
    s.script("return new Promise(r => setTimeout(() => r(true), 1000));")
    changes = harness.style_changes(s, True)
    check(not changes, f"the Editor tab, its file, hover, suggestions and find, left and shown again, leave the document's style as it was: {changes}")
    click_in(s, CODE_EDITOR, ".monaco-editor .view-lines")
    keys = [{"type": "keyDown", "value": c} for c in "Edited in the window. "]
    keys = [k for c in keys for k in (c, {"type": "keyUp", "value": c["value"]})]
    s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
    s.wait_for("return !!document.querySelector('[data-testid=editor-dirty]');")
    shot(s, "e2e-app-editor.png")
    click(s, "[data-testid=editor-save]")
    saved = wait_until(lambda: "Edited in the window." in open(notes).read() and open(notes).read())
    check(saved and "# Notes" in saved, f"save_file wrote the edited text: {saved!r}")
    check(wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=editor-dirty]');")),
          "the tab is clean after the save")

    # --- editor: open through the native dialog, answered by the harness ---
    other = os.path.join(work, "tool.py")
    with open(other, "w") as f:
        f.write("print('hi')\n")
    with open(answers, "w") as f:
        json.dump({"open": other}, f)
    click(s, "[data-testid=editor-open]")
    tabs = wait_until(lambda: "tool.py" in (s.script(
        "return [...document.querySelectorAll('[data-testid=editor-filetab]')].map(t => t.textContent).join('|');")
        or "") and True)
    check(tabs, "the open dialog's file is in a new tab")
    requests = [json.loads(line) for line in open(answers + ".requests")]
    check(requests and requests[-1]["dialog"] == "open", f"the open dialog was asked for: {requests}")

    # --- editor: Refresh reloads the file from disk ---
    with open(other, "w") as f:
        f.write("print('changed on disk')\n")
    click(s, "[data-testid=editor-refresh]")
    # (the editor draws blanks as no-break spaces)
    view_text = f"return ({CODE_EDITOR}.querySelector('.monaco-editor .view-lines')?.innerText ?? '').replace(/\\u00a0/g, ' ');"
    shown = wait_until(lambda: (lambda t: t if "changed on disk" in t else None)(s.script(view_text) or ""), 30)
    check(shown, f"Refresh shows the text on disk: {shown!r}")
    click(s, "[data-testid=menu-help]")
    check(wait_until(lambda: click_text(s, "[data-testid=menu-dropdown] *", "Debug Logs"), 30), "the Help menu opens the logs")
    logs = wait_until(lambda: s.script(
        "const l = [...document.querySelectorAll('[data-testid=log-item]')].map(e => e.innerText);"
        " return l.some(t => t.includes('Refreshed: tool.py')) ? l : null;"), 30) or []
    check(logs and not any("Failed to refresh file" in l for l in logs), f"the log says Refreshed: tool.py ({logs[-3:]})")
    press(s, ESCAPE)
    wait_until(lambda: s.script("return !document.querySelector('[data-testid=log-panel]');"), 10)
    # What the editor refuses to open, a reload refuses too, at once and saying why.
    fifo = os.path.join(work, "pipe.py")
    os.mkfifo(fifo)
    huge = os.path.join(work, "huge.txt")
    with open(huge, "w") as f:
        f.truncate(16 * 1024 * 1024 + 1)
    refused = {
        fifo: f"Failed to read file: Not a regular file: {fifo} is a named pipe (FIFO)",
        "/dev/zero": "Failed to read file: Not a regular file: /dev/zero is a character device",
        huge: "Failed to read file: File too large: 16777217 bytes (at most 16777216 bytes are read)",
    }
    for path, text in refused.items():
        r = s.invoke("read_file_content", {"path": path})
        check(r.get("ok") is False and r.get("error") == text, f"read_file_content refuses {path}: {r}")
    r = ok_value(s.invoke("read_file_content", {"path": other}))
    check(r == {"path": other, "content": "print('changed on disk')\n", "language": "python"},
          f"read_file_content answers as the open dialog does: {r}")
    # Closing the files, the editor going with the last, leaves the document's style as it was.
    harness.style_changes(s, True)
    while s.script("const b = document.querySelector('[data-testid=editor-filetab-close]'); if (b) b.click(); return !!b;"):
        s.script("return new Promise(r => setTimeout(() => r(true), 500));")
    check(wait_until(lambda: s.script("return !!document.querySelector('[data-testid=editor-empty]');"), 10),
          "the files are closed")
    changes = harness.style_changes(s, True)
    check(not changes, f"closing the code editor's files leaves the document's style as it was: {changes}")

    # save_as_pdf proposes message.html and writes where the dialog says.
    target = os.path.join(work, "page.html")
    with open(answers, "w") as f:
        json.dump({"save": target}, f)
    r = ok_value(s.invoke("save_as_pdf", {"content": "<p>hi</p>"}))
    requests = [json.loads(line) for line in open(answers + ".requests")]
    check(requests[-1]["dialog"] == "save" and requests[-1]["defaultPath"] == "message.html",
          f"save dialog proposes message.html: {requests[-1]}")
    check(isinstance(r, dict) and r.get("path") == target and os.path.isfile(target)
          and open(target).read().endswith("<p>hi</p>\n</body>\n</html>"), f"save_as_pdf wrote the page: {r}")
    with open(answers, "w") as f:
        json.dump({}, f)
    check(ok_value(s.invoke("save_file_dialog", {"content": "x"})) is None, "a cancelled save dialog is null")

    # --- the framework's clipboard and opener ---
    check(ok_value(s.invoke("plugin:clipboard-manager|write_text", {"text": "clip-e2e"})) is None,
          "clipboard write_text")
    check(ok_value(s.invoke("plugin:clipboard-manager|read_text")) == "clip-e2e", "clipboard read_text reads it back")
    r = s.invoke("plugin:shell|open", {"path": "/usr/bin/xterm"})
    check(r.get("ok") is False, f"the opener refuses a local program: {r}")
    check(ok_value(s.invoke("plugin:dialog|ask", {"message": "Sure?"})) is False,
          "an unanswered confirm dialog answers false under the harness")

    s.quit_app()
    check(h.exit_status() == 0, "quit ends with status 0")
    s.delete()


def main():
    answers_dir = tempfile.mkdtemp(prefix="tarnel-e2e-dialogs-")
    answers = os.path.join(answers_dir, "answers.json")
    os.environ["TARNEL_DIALOG_ANSWERS"] = answers
    try:
        harness.main(lambda h: run(h, answers))
    finally:
        shutil.rmtree(answers_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
