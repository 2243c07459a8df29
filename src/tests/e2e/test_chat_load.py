#!/usr/bin/env python3
"""End-to-end test of loading a long conversation, in the real window under
Xvfb with the stand-in model: 34 turns whose answers are real documents
nobody here wrote (man pages as pandoc writes them in Markdown, 13 KB each),
then a new session, then the long one loaded again from the session
selector. While it is drawn the page answers every script within a second
(drawing every answer in one go held it for seconds), and in the end every
answer is drawn whole, in its place."""

import glob
import gzip
import json
import os
import shutil
import subprocess
import time

import harness
from harness import check, ok_value, wait_until
from chat_fixtures import prepare_home, run_with_stand_in, send_text
from test_chat import CHAT_LOOKUP, fast_answer, new_session
from test_sessions import menu
from test_terminal import STALL_PROBE

TURNS = 34
ANSWER_BYTES = 13 << 10


def documents(count, size):
    """`count` man pages as Markdown, each cut to `size` characters and ended by its mark."""
    out = []
    for page in sorted(glob.glob("/usr/share/man/man1/*.1.gz")):
        if len(out) == count:
            break
        try:
            with gzip.open(page) as f:
                source = f.read()
            text = subprocess.run(["pandoc", "-f", "man", "-t", "markdown"], input=source,
                                  capture_output=True, timeout=60).stdout.decode(errors="replace")
        except (OSError, subprocess.SubprocessError):
            continue
        if len(text) >= size:
            out.append(text[:size] + f"\n\nEND-OF-ANSWER-{len(out)}.")
    return out


def run_tests(h, stand_in):
    if not shutil.which("pandoc"):
        print("test_chat_load: pandoc missing; skipped (scripts/setup.sh installs it)")
        return
    docs = documents(TURNS, ANSWER_BYTES)
    check(len(docs) == TURNS, f"{TURNS} man pages of {ANSWER_BYTES} characters: {len(docs)}")
    agent_dir = prepare_home(h, stand_in)
    # The whole conversation stays in the model's context: nothing is compacted away.
    path = os.path.join(agent_dir, "models.json")
    with open(path) as f:
        models = json.load(f)
    for model in models["providers"]["standin"]["models"]:
        model["context_window"] = 4_000_000
    with open(path, "w") as f:
        json.dump(models, f)
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)
    for i, doc in enumerate(docs):
        stand_in.scripts.put(fast_answer(doc)[0])
        send_text(s, f"Show me manual page {i}")
        check(s.wait_for(CHAT_LOOKUP + f"""
            const a = answers();
            return a.length > {i} && !stopShown() && !a[{i}].querySelector('[data-rendering]') &&
                   a[{i}].textContent.includes('END-OF-ANSWER-{i}.');""", 120), f"answer {i} came")
    session = (ok_value(s.invoke("get_current_session_info")) or {}).get("id")
    check(bool(session), f"the session's id: {session}")
    new_session(s)
    menu(s, "Load...")
    s.wait_for(f"""return [...document.querySelectorAll('[data-testid=session-row]')]
        .some(e => e.innerText.includes({session[:8]!r}));""", 30)
    s.script(STALL_PROBE)
    s.script(f"""[...document.querySelectorAll('[data-testid=session-row]')]
        .find(e => e.innerText.includes({session[:8]!r})).click(); return true;""")
    # Every script is answered only between the page's own tasks: the time one takes is how long
    # the page was held.
    waits = []
    started = time.time()
    while True:
        asked = time.time()
        drawn = s.script(CHAT_LOOKUP + f"""
            const a = answers();
            return a.length === {TURNS} && !document.querySelector('[data-rendering]') &&
                   a[{TURNS - 1}].textContent.includes('END-OF-ANSWER-{TURNS - 1}.');""")
        waits.append(time.time() - asked)
        if drawn or time.time() - started > 600:
            break
        time.sleep(0.05)
    drawn_after = time.time() - started
    longest_gap = s.script("return window.__stall.max;")
    print(f"test_chat_load: drawn whole after {drawn_after:.1f} s; longest script wait {max(waits):.2f} s "
          f"of {len(waits)}; longest frame gap {longest_gap:.0f} ms")
    check(drawn, f"the loaded session is drawn whole: {drawn_after:.0f} s")
    check(max(waits) < 1.0, f"the page answered every script within a second while it drew: "
                            f"longest {max(waits):.2f} s")
    texts = s.script(CHAT_LOOKUP + "return answers().map(a => a.textContent);")
    check([f"END-OF-ANSWER-{i}." in t for i, t in enumerate(texts)] == [True] * TURNS,
          "every answer is drawn whole, in its place")
    # The documents' own Markdown shows as cmark-gfm shows it: an escaped bracket is a bracket.
    check(s.script(CHAT_LOOKUP + "return answers().every(a => !a.querySelector('.katex, .katex-error'));"),
          "no formula is typeset in the documents")
    s.quit_app()


def main():
    run_with_stand_in(run_tests)


if __name__ == "__main__":
    main()
