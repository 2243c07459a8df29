#!/usr/bin/env python3
"""End-to-end test of the agent's wiki tool in the real window under Xvfb,
against the stand-in chat-completions server on 127.0.0.1: the model calls
`wiki` write-block on pages/notes.md, the chat shows the call and its result
and the Wiki tab then shows the new block; in plan mode the same call shows
the refusal and the page stays as it was.
"""

import os
import shutil
import tempfile

from harness import check, ok_value, click, wait_until, shot
from chat_fixtures import text_answer, tool_answer, prepare_home, page_state, send_text, run_with_stand_in
from wiki_fixtures import read_text

NOTES = "# Notes ^b-notes001\n\n- first thought ^b-notes002\n"


def write_block_call(call_id, content):
    return tool_answer(call_id, "wiki", {
        "action": "write-block",
        "op": {"page": "pages/notes.md", "position": {"type": "last"}, "kind": "list_item", "content": content},
        "source_path": "raw/talk.md"})


def run_tests(h, stand_in, root):
    prepare_home(h, stand_in)
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)
    notes = os.path.join(root, "pages", "notes.md")

    # --- build mode: the block is written and the Wiki tab shows it ---
    stand_in.scripts.put(write_block_call("call_wiki_1", "Second thought <b> 中文 🙂"))
    stand_in.scripts.put(text_answer(["Added to your notes."]))
    send_text(s, "Add a second thought to my notes")
    st = wait_until(lambda: (lambda p: p if p["toolResults"] and not p["streaming"]
                             and any("Added to your notes." in a for a in p["assistants"]) else None)(page_state(s)),
                    30)
    check(st is not None, "the wiki tool run finished with an answer")
    st = page_state(s)
    check(any("wiki" in t for t in st["toolCalls"]), f"the wiki call is shown: {st['toolCalls']}")
    check(any("block_id" in t for t in st["toolResults"]), f"the write-block result is shown: {st['toolResults']}")
    text = open(notes, encoding="utf-8").read()
    check("- Second thought <b> 中文 🙂" in text, f"the page file holds the block: {text!r}")
    shot(s, "e2e-wiki-tool-1-chat.png", settle=True)

    click(s, "[data-testid=workspace-tab-wiki]")
    wait_until(lambda: s.script("return !!document.querySelector(\"[data-testid='wiki-page-pages/notes.md']\");"), 30)
    click(s, "[data-testid='wiki-page-pages/notes.md']")
    # The Wiki tab opens pages in its editor; the Read tab shows the rendered page.
    s.wait_for("return !!document.querySelector('[data-testid=wiki-view-tab-read]');", 30)
    click(s, "[data-testid=wiki-view-tab-read]")
    # "<b>" is inline HTML to the Markdown view, so only the words are checked.
    check(wait_until(lambda: "Second thought" in read_text(s) and "中文 🙂" in read_text(s), 20),
          f"the Wiki tab shows the written block: {read_text(s)!r}")
    shot(s, "e2e-wiki-tool-2-wiki-tab.png", settle=True)

    # --- plan mode: the same call is refused and nothing changes ---
    reply = s.invoke("set_tool_mode", {"mode": "plan"})
    check(reply.get("ok"), f"set_tool_mode: {reply}")
    before = open(notes, encoding="utf-8").read()
    results_before = len(page_state(s)["toolResults"])
    stand_in.scripts.put(write_block_call("call_wiki_2", "Planned thought"))
    stand_in.scripts.put(text_answer(["Plan mode kept the notes."]))
    send_text(s, "Try again in plan mode")
    st = wait_until(lambda: (lambda p: p if len(p["toolResults"]) > results_before and not p["streaming"]
                             and any("Plan mode kept the notes." in a for a in p["assistants"]) else None)(
        page_state(s)), 30)
    check(st is not None, "the plan-mode run finished")
    st = page_state(s)
    check(any("not allowed in plan mode" in t for t in st["toolResults"]),
          f"the refusal is shown: {st['toolResults'][-1:]}")
    check(open(notes, encoding="utf-8").read() == before, "plan mode left the page unchanged")
    shot(s, "e2e-wiki-tool-3-plan-refused.png", settle=True)
    s.quit_app()


def main():
    root = tempfile.mkdtemp(prefix="tarnel-e2e-wikitool-")
    os.makedirs(os.path.join(root, "pages"))
    with open(os.path.join(root, "pages", "notes.md"), "w", encoding="utf-8") as f:
        f.write(NOTES)
    # The harness hands its environment to the driver, which starts the program.
    os.environ["MAVO_WIKI_ROOT"] = root
    try:
        run_with_stand_in(lambda h, stand_in: run_tests(h, stand_in, root), "all end-to-end checks passed")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
