#!/usr/bin/env python3
"""End-to-end test of compaction in the real window under Xvfb, against the
stand-in chat-completions server of chat_fixtures.py: a conversation past a small
threshold whose summary is refused (401) keeps every message and says in the
status bar that the compaction failed and why; the next run compacts it (the
context use in the status drops, MEMORY.md gains the stand-in's memory items,
the page shows the memory note), and "Compact" from the Session menu compacts
on demand and redraws the conversation.
"""

import json
import os

from harness import check, ok_value, click, wait_until, shot
from chat_fixtures import (text_answer, prepare_home, send_text, session_file_messages,
                           run_with_stand_in, wait_idle)


def summary_script(summary, memory):
    """The non-streamed summary answer, sent as one JSON body."""
    content = f"<context_summary>{summary}</context_summary>\n<long_term_memory>{memory}</long_term_memory>"
    body = json.dumps({"choices": [{"message": {"role": "assistant", "content": content}}]})
    return [(0, body)]


def long_answer(word, tokens):
    # " word" is one token each; sent in pieces like a model would.
    text = (" " + word) * tokens
    return text_answer([text[i:i + 2000] for i in range(0, len(text), 2000)])


def context_tokens(s):
    st = ok_value(s.invoke("get_status")) or {}
    return (st.get("context_stats") or {}).get("current_tokens")


def run_tests(h, stand_in):
    agent_dir = prepare_home(h, stand_in)
    # A window of 10,000 tokens: compaction past 8,000, memory saves from 4,000.
    with open(os.path.join(agent_dir, "models.json")) as f:
        models = json.load(f)
    for m in models["providers"]["standin"]["models"]:
        m["context_window"] = 10000
    with open(os.path.join(agent_dir, "models.json"), "w") as f:
        json.dump(models, f)
    with open(os.path.join(agent_dir, "settings.json")) as f:
        settings = json.load(f)
    settings["compaction"] = {"enabled": True, "threshold": 0.8, "keep_recent_tokens": 200}
    with open(os.path.join(agent_dir, "settings.json"), "w") as f:
        json.dump(settings, f)
    memory_file = os.path.join(agent_dir, "default", "MEMORY.md")

    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)

    # Run 1: 3,000 tokens, far from the threshold: no summary request.
    stand_in.scripts.put(long_answer("apple", 3000))
    send_text(s, "Tell me about apples")
    # Idle is only told apart from not started yet once the model was asked.
    wait_until(lambda: len(stand_in.requests) >= 1, 30)
    wait_idle(s)
    n_requests = len(stand_in.requests)
    check(n_requests == 1, f"one request for the first run: {n_requests}")

    # Run 2: about 6,000 tokens, near the threshold: the memory is saved.
    stand_in.scripts.put(long_answer("pear", 3000))
    stand_in.scripts.put(summary_script("About fruit.", "### User Preferences\n- Likes pears"))
    send_text(s, "And pears?")
    wait_until(lambda: len(stand_in.requests) >= 3, 30)
    wait_idle(s)
    check(wait_until(lambda: os.path.exists(memory_file), 10), "MEMORY.md was written near the threshold")
    before = wait_until(lambda: context_tokens(s), 10) or 0

    # Run 3: past 8,000 tokens, but the summary is refused: the status says
    # the compaction failed and why, and nothing of the session is lost.
    stand_in.scripts.put(long_answer("plum", 3000))
    stand_in.scripts.put({"status": 401, "body": json.dumps({"error": {"message": "bad key"}})})
    send_text(s, "And plums?")
    wait_until(lambda: len(stand_in.requests) >= 5, 30)
    wait_idle(s)
    status = wait_until(lambda: (lambda t: t if t and "bad key" in t else None)(
        s.script("const e = document.querySelector('[data-testid=status-text]'); return e ? e.innerText : null;")), 15)
    check(status is not None and "Compaction failed" in status and "bad key" in status,
          f"the status says the compaction failed and why: {status!r}")
    files, _ = session_file_messages(h)
    kept = "\n".join(open(f, encoding="utf-8").read() for f in files)
    check("Tell me about apples" in kept and "And plums?" in kept, "the failed compaction removed nothing")
    shot(s, "e2e-compaction-failed.png")

    # Run 3b: one more short run; at its end the compaction is tried again and succeeds.
    stand_in.scripts.put(text_answer(["Plums are fine."]))
    stand_in.scripts.put(summary_script("We compared apples and pears at length.",
                                        "### User Preferences\n- Likes pears\n### Project Knowledge\n"
                                        "- Fruit <basket> 果物 🍐"))
    send_text(s, "Anything else?")
    wait_until(lambda: len(stand_in.requests) >= 7, 30)
    wait_idle(s)
    summary_req = json.loads(stand_in.requests[6][2])
    check(summary_req.get("max_tokens") == 1000 and "stream" not in summary_req,
          "the summary request is the plain one")
    notice = wait_until(lambda: s.script(
        "const e = document.querySelector('[data-testid=memory-notice]'); return e ? e.innerText : null;"), 5)
    check(notice and "Memory saved" in notice, f"the page shows the memory note: {notice!r}")
    shot(s, "e2e-compaction-auto.png")
    after = wait_until(lambda: (lambda t: t if t is not None and t < before else None)(context_tokens(s)), 10)
    check(after is not None and after < before, f"the context use dropped: {before} -> {after}")
    memory = open(memory_file, encoding="utf-8").read()
    check("- Likes pears" in memory and memory.count("- Likes pears") == 1, "MEMORY.md holds the item once")
    check("- Fruit <basket> 果物 🍐" in memory, "MEMORY.md holds the new item as written")
    check(oct(os.stat(memory_file).st_mode & 0o777) == "0o600", "MEMORY.md is private")

    # The menu's Compact: one more short run, then compact on demand.
    stand_in.scripts.put(text_answer(["A short answer."]))
    send_text(s, "One more question")
    wait_until(lambda: len(stand_in.requests) >= 8, 30)
    wait_idle(s)
    stand_in.scripts.put(summary_script("Everything so far, in one line.", ""))
    click(s, "[data-testid=menu-session]")
    clicked = s.script("""
        const b = [...document.querySelectorAll('[data-testid=menu-dropdown] button')]
          .find(e => e.textContent.trim() === 'Compact');
        if (!b) return false; b.click(); return true;""")
    check(clicked, "the Session menu has Compact")
    redrawn = wait_until(lambda: s.script("""
        const u = [...document.querySelectorAll('[data-testid=message-user]')].map(e => e.innerText);
        return u.length && u[0].includes('[Context Compacted') && u[0].includes('Everything so far') ? u : null;"""),
        20)
    check(redrawn, f"the conversation was redrawn from the compacted path: {redrawn}")
    files, lines = session_file_messages(h)
    text = "\n".join(open(f, encoding="utf-8").read() for f in files)
    check("Everything so far, in one line." in text and "Tell me about apples" not in text,
          "the session file holds the new summary and no longer the summarised messages")
    shot(s, "e2e-compaction-menu.png")
    s.quit_app()


def main():
    run_with_stand_in(run_tests, "compaction end to end: all checks passed")


if __name__ == "__main__":
    main()
