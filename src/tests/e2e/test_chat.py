#!/usr/bin/env python3
"""End-to-end tests of chatting in the real window under Xvfb, against a
stand-in chat-completions server on 127.0.0.1: a streamed answer rendered as
Markdown, a tool call with its result, a message queued while an answer
streams, the stop button, the user's text shown as typed, a full queue
refusing messages and Stop dropping the waiting ones, the model switch saved
to settings.json and the session file holding the conversation.

With --bench it instead measures how long the page takes to show a 200 KB
answer sent in 2,000 pieces, against the stand-in's own sending time. The
page marks the time itself, at the frame after the answer's end appeared, so
the figure holds no polling delay; the poll's own figure is printed beside it.
Then the page's longest stall (the longest gap of a 16 ms timer) while a 1 MB
answer streams at full speed in 7-character pieces, and while a 1 MiB message
is sent and answered.
"""

import gzip
import json
import os
import shutil
import subprocess
import threading
import time

import harness
from harness import WebDriverError, check, ok_value, click, wait_until, load_json, pointer, pointer_to, shot, CTRL
from chat_fixtures import (chunk, text_answer, tool_answer, prepare_home, page_state, send_text,
                           session_file_messages, run_with_stand_in, wait_idle)
from test_terminal import STALL_PROBE

def run_tests(h, stand_in):
    agent_dir = prepare_home(h, stand_in)
    notes = os.path.join(h.home, "notes.txt")
    with open(notes, "w") as f:
        f.write("The secret word is pelican.\n")
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)

    # --- a streamed answer rendered as Markdown with code and math ---
    answer = ["# Result\n\n", "Some **bold** text and a list:\n\n", "- one\n- two\n\n",
              "```python\nprint('hi')\n```\n\n", "Math: $x^2$\n\n",
              "".join(f"{i}. step {i}\n" for i in range(1, 121))]
    stand_in.scripts.put(text_answer(answer, delay=0.05))
    send_text(s, "Hello there")
    st = wait_until(lambda: (lambda p: p if p["assistants"] and not p["streaming"] and "Math" in p["assistants"][-1]
                             else None)(page_state(s)), 20)
    check(st is not None, "the answer streamed in and the run ended")
    st = page_state(s)
    html = st["html"][-1] if st["html"] else ""
    check("<h1" in html and "<strong>bold</strong>" in html and "<li>" in html, "the answer is rendered Markdown")
    check("hljs" in html or "language-python" in html, "the code block is highlighted")
    check("katex" not in html and "$x^2$" in html, f"TeX shows as written: {html[-200:]}")
    # The outermost list clips what lies left of it: its numbers must fit in its padding.
    room = s.script(CHAT_LOOKUP + """
        const ol = answers().at(-1).querySelector('ol');
        const item = ol.lastElementChild;
        const probe = document.createElement('span');
        probe.style.font = getComputedStyle(item).font;
        probe.textContent = item.parentElement.children.length + '. ';
        document.body.appendChild(probe);
        const marker = probe.getBoundingClientRect().width;
        probe.remove();
        return {items: ol.children.length, pad: parseFloat(getComputedStyle(ol).paddingLeft), marker,
                scrolls: getComputedStyle(ol).overflowX};""")
    check(room["items"] == 120 and room["pad"] >= room["marker"] + 4,
          f"a numbered list's last number fits left of its items: {room}")
    check(st["users"] and "Hello there" in st["users"][-1], "the user's message is shown")
    req = json.loads(stand_in.requests[-1][2])
    check(stand_in.requests[-1][1].get("Authorization") == "Bearer e2e-secret-key",
          "the request carries the key from the variable named by api_key_env")
    check(req.get("model") == "stand-in-a" and req.get("stream") is True, "the request streams the chosen model")
    shot(s, "e2e-chat-answer.png")

    # --- a reply that calls the read tool shows the call and its result ---
    stand_in.scripts.put(tool_answer("call_read_1", "read", {"path": notes}))
    stand_in.scripts.put(text_answer(["The word is pelican."]))
    send_text(s, "What is in my notes?")
    st = wait_until(lambda: (lambda p: p if p["toolResults"] and not p["streaming"]
                             and any("pelican." in a for a in p["assistants"]) else None)(page_state(s)), 20)
    check(st is not None, "the tool run finished with an answer")
    st = page_state(s)
    check(any("read" in t for t in st["toolCalls"]), f"the tool call is shown: {st['toolCalls']}")
    check(any("pelican" in t for t in st["toolResults"]), f"the tool result is shown: {st['toolResults']}")
    tool_req = json.loads(stand_in.requests[-1][2])
    check("pelican" in json.dumps(tool_req.get("messages")), "the tool result went back to the model")
    shot(s, "e2e-chat-tool.png")

    # --- a message typed while streaming is queued and then answered ---
    # The story holds after its tenth part until the second message is
    # queued: a loaded machine may take longer to type it than the story takes.
    story_gate = threading.Event()
    story = text_answer([f"part {i} " for i in range(20)], delay=0.1)
    story.insert(11, (story_gate, ""))
    stand_in.scripts.put(story)
    stand_in.scripts.put(text_answer(["Queued answer here."]))
    send_text(s, "Tell me a long story")
    s.wait_for("return !!document.querySelector('[data-testid=stop-button]');", 10)
    send_text(s, "And then this")
    queued = wait_until(lambda: s.script(
        "const e = document.querySelector('[data-testid=queued-count]'); return e ? e.innerText : null;"), 30)
    story_gate.set()
    check(queued is not None, f"the page shows the queued message: {queued}")
    shot(s, "e2e-chat-queued.png")
    st = wait_until(lambda: (lambda p: p if not p["streaming"] and any("Queued answer here." in a
                                                                         for a in p["assistants"]) else None)(
        page_state(s)), 30)
    check(st is not None, "the queued message was answered after the first")
    st = page_state(s)
    check(st["users"][-1].strip().endswith("And then this"), f"the queued message moved down: {st['users'][-2:]}")
    check("part 19" in " ".join(st["assistants"]), "the first answer was complete")

    # --- stop ends a run and the input is usable again ---
    # A word every half second: only the stop ends the answer before its
    # last word (50 s), however slowly the machine runs.
    stand_in.scripts.put(text_answer([f"word{i} " for i in range(100)], delay=0.5))
    send_text(s, "Talk for a long time")
    s.wait_for("return !!document.querySelector('[data-testid=stop-button]');", 10)
    check(wait_until(lambda: "word1" in " ".join(page_state(s)["assistants"]), 30), "the answer streams")
    s.script("document.querySelector('[data-testid=stop-button]').click(); return true;")
    s.wait_for("return !!document.querySelector('[data-testid=send-button]');", 30)
    status = ok_value(s.invoke("get_status"))
    check(status.get("status") == "Stopped" and status.get("is_streaming") is False, f"status after stop: {status}")
    st = page_state(s)
    check("word99" not in " ".join(st["assistants"]), "the stopped answer did not run to its end")
    shot(s, "e2e-chat-stopped.png")
    stand_in.scripts.put(text_answer(["Back again."]))
    send_text(s, "Are you there?")
    st = wait_until(lambda: (lambda p: p if not p["streaming"] and any("Back again." in a for a in p["assistants"])
                             else None)(page_state(s)), 20)
    check(st is not None, "after a stop the next message is answered")

    # --- a long code analysis shows its progress on its card; Stop marks the card stopped ---
    stand_in.scripts.put(tool_answer("call_ca_1", "code_analyzer",
                                     {"action": "symbols", "path": "/usr/include", "langs": ["c", "cpp"],
                                      "no_cache": True}))
    send_text(s, "List the symbols under /usr/include")
    progress = wait_until(lambda: s.script(
        "const e = document.querySelector('[data-testid=tool-progress]'); return e ? e.innerText : null;"), 30)
    check(progress is not None and " of " in progress, f"the running analysis shows its progress: {progress}")
    shot(s, "e2e-chat-analysis-progress.png")
    s.script("document.querySelector('[data-testid=stop-button]').click(); return true;")
    stopped = wait_until(lambda: s.script(
        "const e = document.querySelector('[data-testid=tool-stopped]'); return e ? e.innerText : null;"), 10)
    check(stopped is not None, "the stopped analysis's card says it was stopped")
    check(s.script("return !document.querySelector('[data-testid=tool-progress]');"),
          "the stopped card shows no progress any more")
    shot(s, "e2e-chat-analysis-stopped.png")

    # --- the user's own text as typed; a full queue refuses, Stop drops the rest ---
    run_queue_full(s, stand_in)

    # --- what the model writes renders as written; tool output in bounded, readable cards ---
    run_rendering(s, stand_in, h.home)

    # --- model switch is saved to settings.json ---
    reply = s.invoke("set_model", {"provider": "standin", "modelId": "stand-in-b", "apiType": "openai-completions"})
    check(reply.get("ok"), f"set_model: {reply}")
    saved = wait_until(lambda: (load_json(os.path.join(agent_dir, "settings.json")) or {}).get("active_model")
                       == "stand-in-b", 10)
    check(saved, "the chosen model is saved in settings.json")
    stand_in.scripts.put(text_answer(["From model b."]))
    send_text(s, "Which model?")
    wait_until(lambda: any("From model b." in a for a in page_state(s)["assistants"]), 20)
    check(json.loads(stand_in.requests[-1][2]).get("model") == "stand-in-b", "the next run uses the new model")
    reply = s.invoke("set_tool_mode", {"mode": "plan"})
    check(reply.get("ok") and ok_value(s.invoke("get_status")).get("tool_mode") == "plan", "tool mode switches")

    # --- the session file holds the conversation ---
    # The answer is saved when its run ends, which may be a moment after the page shows it.
    wait_until(lambda: "From model b." in "\n".join(session_file_messages(h)[1]), 10)
    files, lines = session_file_messages(h)
    text = "\n".join(lines)
    check(files, f"a session file exists: {files}")
    for needle in ["Hello there", "Math:", "pelican", "And then this", "Queued answer here.", "Back again.",
                   "From model b.", "compare a<b and b>a"]:
        check(needle in text, f"the session file holds {needle!r}")
    check("typed message" not in text, "no refused or dropped message reached the session")
    shot(s, "e2e-chat-final.png")

    # --- a long answer's finished code block keeps the user's place in the list ---
    run_finished_code_place(s, stand_in)
    s.quit_app()


def press_keys(s, text):
    """Types text and Enter into the focused element as key presses (no caret moves)."""
    keys = []
    for c in list(text) + ["\ue007"]:
        keys += [{"type": "keyDown", "value": c}, {"type": "keyUp", "value": c}]
    s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})


def user_items(s):
    return s.script("""
        return [...document.querySelectorAll('[data-testid=message-user]')].map(e => ({
          body: ((e.querySelector('[data-testid=markdown-body]') || {}).innerText || '').trim(),
          mark: ((e.querySelector('[data-testid=message-not-sent]') || {}).innerText || '').trim() || null,
          queued: !!e.querySelector('.message-queued'),
        }));""")


def field_state(s):
    return s.script("""
        const f = document.getElementById('message-input');
        return {value: f.value, start: f.selectionStart, end: f.selectionEnd,
                focused: document.activeElement === f};""")


def write_project(root, files, functions):
    """A small C project whose analysis is large: files x functions, each calling the one before."""
    os.makedirs(root, exist_ok=True)
    for f in range(files):
        with open(os.path.join(root, f"unit_{f}.c"), "w") as out:
            for i in range(functions):
                prev = f"unit_{f}_fn_{i - 1}();" if i else ""
                out.write(f"int unit_{f}_fn_{i}(void) {{ {prev} return {i}; }}\n")


def result_cards(s):
    return s.script("""
        return [...document.querySelectorAll('[data-testid=message-tool-result]')].map(e => ({
          text: [...e.querySelectorAll('pre.tool-box')].map(p => p.textContent).join(''),
          note: (e.querySelector('[data-testid=tool-preview-note]') || {}).textContent || null}));""")


def user_scroll_to(s, top):
    """The user's scroll of the message list to `top`: a turn of the wheel over it, then the
    place (only the user's own scroll stops the list following an answer; the page's engine
    moves the view too)."""
    s.script("""const v = document.querySelector('[data-testid=chat-scroll]');
        v.dispatchEvent(new WheelEvent('wheel', {bubbles: true, deltaY: -120}));
        v.scrollTop = arguments[0];
        v.dispatchEvent(new Event('scroll')); return true;""", top)


def run_rendering(s, stand_in, home):
    project = os.path.join(home, "render-project")
    # Some 250 symbols: a listing longer than a card shows.
    write_project(project, 10, 25)
    before = len(result_cards(s))
    # A Markdown report, then a symbol list far larger than a card shows, then
    # an answer with a task list and a table with a right-aligned column.
    stand_in.scripts.put(tool_answer("call_rep_1", "code_analyzer", {"action": "report", "path": project, "langs": ["c"]}))
    stand_in.scripts.put(tool_answer("call_sym_1", "code_analyzer",
                                     {"action": "symbols", "path": project, "langs": ["c"], "limit": 5000}))
    stand_in.scripts.put(text_answer(["Plan:\n\n- [x] read the report\n- [ ] fix the callers\n\n",
                                      "| name | count |\n|:-----|------:|\n| calls | 240 |\n| files | 10 |\n"]))
    send_text(s, "Report on the project")
    done = wait_until(lambda: (lambda p: p if not p["streaming"] and any("fix the callers" in a for a in p["assistants"])
                               else None)(page_state(s)), 90)
    check(done is not None, "the analysis turns and the final answer came")
    cards = result_cards(s)[before:]
    check(len(cards) == 2, f"two analysis results are shown: {len(cards)}")
    if len(cards) == 2:
        report, symbols = cards
        check("\n" in report["text"] and "\\n" not in report["text"] and not report["text"].lstrip().startswith('"'),
              f"the Markdown report shows as text, not as a quoted JSON string: {report['text'][:120]!r}")
        check(symbols["note"] is not None and len(symbols["text"]) <= 20_000,
              f"the large result shows a bounded preview with its size: {symbols['note']!r}, {len(symbols['text'])} chars")
    s.script("const r = [...document.querySelectorAll('[data-testid=message-tool-result]')]"
             ".find(e => e.textContent.includes('Codebase Report')); if (r) r.scrollIntoView({block: 'start'});"
             " return new Promise(done => setTimeout(() => done(true), 300));")
    shot(s, "e2e-chat-analysis-report.png")
    thinking = s.script("return [...document.querySelectorAll('[data-testid=message-assistant]')]"
                        ".filter(e => e.textContent.includes('Thinking...')).length;")
    check(thinking == 0, f"no finished turn that held only a tool call says Thinking...: {thinking}")
    marks = s.script("""
        const last = [...document.querySelectorAll('[data-testid=message-assistant]')].pop();
        const boxes = [...last.querySelectorAll('input[type=checkbox]')].map(b => b.checked);
        const cells = [...last.querySelectorAll('tbody tr:first-child td')].map(td => getComputedStyle(td).textAlign);
        return {boxes, cells};""")
    check(marks["boxes"] == [True, False], f"the task list keeps its check boxes: {marks['boxes']}")
    check(marks["cells"] == ["left", "right"], f"the right-aligned column is drawn right: {marks['cells']}")
    shot(s, "e2e-chat-rendering.png")

    # A streaming answer is followed only while the view is at its end.
    stand_in.scripts.put(text_answer([f"line {i}\n\n" for i in range(120)], delay=0.05))
    send_text(s, "Write many lines")
    s.wait_for("return !!document.querySelector('[data-testid=stop-button]');", 10)
    # Once the answer overflows the view, the user scrolls up; then more
    # lines come.
    check(wait_until(lambda: s.script("return document.querySelector('[data-testid=chat-scroll]').scrollTop;") > 50,
                     30), "the view follows the answer to its end")
    user_scroll_to(s, 0)
    lines_then = " ".join(page_state(s)["assistants"]).count("line ")
    wait_until(lambda: " ".join(page_state(s)["assistants"]).count("line ") >= lines_then + 10
               or not page_state(s)["streaming"], 30)
    top = s.script("return document.querySelector('[data-testid=chat-scroll]').scrollTop;")
    check(top < 50, f"the list stays where the user scrolled while the answer streams: scrollTop {top}")
    wait_until(lambda: not page_state(s)["streaming"], 30)


def number_table_code(lines):
    """An answer that is one code block of `lines` lines of numbers, then a last line. Its
    highlight makes a tag of each number, so that some 30 KB of code are a piece of HTML the
    page puts in over frames, and few enough tokens to leave the conversation uncompacted."""
    code = "".join(f"    row_{i} = [{i}, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]\n" for i in range(lines))
    return "Here is the table.\n\n```python\n" + code + "```\n\nTHE-END."


# Where the list stands: the view's place, its end, and the last answer's top and the height
# of its text (its body: the margins of the body's last block, which change as the text goes
# on, lie outside it).
LIST_PLACE = """
    const v = document.querySelector('[data-testid=chat-scroll]');
    const a = [...document.querySelectorAll('[data-testid=message-assistant]')].pop();
    const b = a && a.querySelector('[data-testid=markdown-body]');
    return {answers: document.querySelectorAll('[data-testid=message-assistant]').length,
            top: v.scrollTop, end: v.scrollHeight - v.clientHeight,
            answerTop: a ? a.getBoundingClientRect().top - v.getBoundingClientRect().top + v.scrollTop : 0,
            answerHeight: b ? b.getBoundingClientRect().height : 0};"""

# Records, each frame from here on, the view's place and the height of the last answer's text.
PLACE_PROBE = """
    const v = document.querySelector('[data-testid=chat-scroll]');
    const seen = window.__places = [];
    const tick = () => {
      const a = [...document.querySelectorAll('[data-testid=message-assistant]')].pop();
      const b = a && a.querySelector('[data-testid=markdown-body]');
      seen.push([v.scrollTop, b ? b.getBoundingClientRect().height : 0]);
      if (seen.length < 100000) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return true;"""


def finished_code(s, before):
    """Waits until the answer after the first `before` ones has ended and is drawn whole."""
    return s.wait_for(f"""
        const a = [...document.querySelectorAll('[data-testid=message-assistant]')];
        return a.length > {before} && !document.querySelector('[data-testid=stop-button]') &&
               !a[a.length - 1].querySelector('[data-rendering]') &&
               a[a.length - 1].textContent.includes('THE-END.');""", 120)


def run_finished_code_place(s, stand_in):
    """When a streamed answer's long code block ends, the block is drawn anew, highlighted (over
    frames, as a huge piece), and the answer turns long (its groups skipped while out of sight).
    A view that followed the answer's end follows it to the end of the finished block; a view
    the user scrolled up into the block stays where it was; the answer is never shorter."""
    # The conversation may be compacted after an answer: the stand-in answers that at once,
    # leaving the scripts of the answers to them.
    stand_in.answer_of = lambda body: (COMPACTION_ANSWER if "Please analyze the following conversation" in body
                                       else None)
    text = number_table_code(700)
    half = text.index("row_350 ")
    for scrolled in (False, True):
        wait_idle(s)
        gate = threading.Event()
        events = [(0, chunk({"role": "assistant"})), (0, chunk({"content": text[:half]})), (gate, ""),
                  (0, chunk({"content": text[half:]})), (0, chunk({}, "stop")), (0, "data: [DONE]\n\n")]
        stand_in.scripts.put(events)
        before = s.script("return document.querySelectorAll('[data-testid=message-assistant]').length;")
        send_text(s, "Write the table")
        # Half the block is drawn: the user scrolls up into it, or stays at the end.
        drawn = wait_until(lambda: (lambda p: p if p["answers"] > before and p["answerHeight"] > 5000 else None)(
            s.script(LIST_PLACE)), 30)
        check(drawn is not None, f"half the code block is drawn: {s.script(LIST_PLACE)}")
        if scrolled:
            # (from the end the view followed to: a place set below a smooth scroll still on its
            # way there would be a move down, which the following rightly keeps)
            wait_until(lambda: (lambda p: p["end"] - p["top"] <= 48)(s.script(LIST_PLACE)), 10)
            place = round(drawn["answerTop"] + 2000)
            user_scroll_to(s, place)
            wait_until(lambda: s.script(LIST_PLACE)["top"] == place, 5)
        height = s.script(LIST_PLACE)["answerHeight"]
        s.script(PLACE_PROBE)
        gate.set()
        finished_code(s, before)
        end = s.script(LIST_PLACE)
        shortest = s.script("return Math.min(...window.__places.map(p => p[1]));")
        check(shortest >= height - 0.5,
              f"the answer never got shorter than the {height:.1f} px it had while its block was drawn anew: "
              f"{shortest:.1f} px")
        if scrolled:
            moved = s.script("return window.__places.filter(p => Math.abs(p[0] - arguments[0]) > 1).length;", place)
            check(end["top"] == place and moved == 0,
                  f"the view stays where the user scrolled to ({place}) as the code block is drawn anew: "
                  f"{end['top']}, {moved} frames elsewhere")
        else:
            # The follow scrolls smoothly: it reaches the end a moment after the last growth.
            at_end = wait_until(lambda: (lambda p: p if p["end"] - p["top"] <= 48 else None)(s.script(LIST_PLACE)), 10)
            end = at_end or s.script(LIST_PLACE)
            check(at_end is not None, f"the view that followed the answer is at the end of its finished code block: {end}")
        shot(s, f"e2e-chat-finished-code-{'scrolled' if scrolled else 'followed'}.png")
    stand_in.answer_of = None


def run_queue_full(s, stand_in):
    full = "Message queue is full, please try again later"
    typed = "Use the <div> element, compare a<b and b>a & {{x}} ${HOME}"
    # A slow answer that also carries raw HTML, which must stay cleaned.
    pieces = ["Answer with <b>raw</b> html <script>window.__owned=1</script><img src=x onerror=\"window.__owned=2\">. "]
    pieces += [f"slow{i} " for i in range(300)]
    stand_in.scripts.put(text_answer(pieces, delay=0.1))
    send_text(s, typed)
    s.wait_for("return !!document.querySelector('[data-testid=stop-button]');", 10)
    items = wait_until(lambda: (lambda u: u if u and u[-1]["body"] == typed else None)(user_items(s)), 5)
    check(items is not None, f"the user's message reads exactly as typed: {user_items(s)[-1:]}")
    wait_until(lambda: (lambda p: p["assistants"] and "slow1 " in p["assistants"][-1])(page_state(s)), 10)
    last_html = (page_state(s)["html"] or [""])[-1]
    check("<script" not in last_html and "onerror" not in last_html and "&lt;b&gt;" not in last_html
          and s.script("return window.__owned === undefined;"),
          f"the answer's raw HTML is cleaned, not shown or run: {last_html[:200]}")
    s.script("const u = [...document.querySelectorAll('[data-testid=message-user]')]; u[u.length-1].scrollIntoView();"
             " return true;")
    shot(s, "e2e-chat-user-text.png")
    before = len(user_items(s))

    # Twelve messages typed while the answer streams: ten wait, two are refused.
    click(s, "#message-input")
    for i in range(1, 13):
        if i == 12:
            # The text handed back is not selected (that would take the X primary selection):
            # the user selects it to type over it.
            keys = [{"type": "keyDown", "value": CTRL}, {"type": "keyDown", "value": "a"},
                    {"type": "keyUp", "value": "a"}, {"type": "keyUp", "value": CTRL}]
            s.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
        press_keys(s, f"typed message {i}")
        if i <= 10:
            shown = wait_until(lambda: s.script(
                "const e = document.querySelector('[data-testid=queued-count]'); return e ? e.innerText : '';")
                .startswith(f"{i} "), 5)
            check(shown, f"message {i} waits in the queue")
        else:
            back = wait_until(lambda: (lambda f: f if f["value"] == f"typed message {i}" else None)(field_state(s)), 5)
            check(back is not None and back["start"] == back["end"] == len(f"typed message {i}"),
                  f"refused message {i} is back in the empty field, not selected: {field_state(s)}")
    items = user_items(s)[before:]
    check([it["body"] for it in items] == [f"typed message {i}" for i in range(1, 13)],
          f"twelve bubbles, nothing glued: {[it['body'] for it in items]}")
    check(all(it["queued"] and it["mark"] is None for it in items[:10]), f"ten marked queued: {items[:10]}")
    check(all(it["mark"] == f"not sent: {full}" and not it["queued"] for it in items[10:]),
          f"the two refused are marked with the reason: {items[10:]}")
    shot(s, "e2e-chat-queue-full.png")

    # Stop drops the ten from the native queue; their bubbles say so.
    s.script("document.querySelector('[data-testid=stop-button]').click(); return true;")
    s.wait_for("return !!document.querySelector('[data-testid=send-button]');", 5)
    items = wait_until(lambda: (lambda u: u if all(it["mark"] for it in u) else None)(user_items(s)[before:]), 5)
    items = items or user_items(s)[before:]
    check(all(it["mark"] == "not sent: stopped while it waited in the queue" and not it["queued"]
              for it in items[:10]), f"Stop marks the ten it dropped: {items[:10]}")
    check(not s.script("return !!document.querySelector('[data-testid=queued-count]');"), "nothing waits any more")
    check(field_state(s)["value"] == "typed message 12", "the refused text is still in the field")
    shot(s, "e2e-chat-queue-stopped.png")
    status = ok_value(s.invoke("get_status"))
    check(status.get("is_streaming") is False, f"status after the stop: {status}")


# Finds the answers and the stop button without walking the whole page: with a
# megabyte answer or two in it, one document-wide query took 40-50 ms of the
# page's own thread, and the bench polled a few a second, so the figures held
# the bench's own cost. The answers are children of the list, the stop button
# lies in the input below it.
CHAT_LOOKUP = """
const chatList = () => document.querySelector('[data-testid=chat-messages]');
const answers = () => { const l = chatList(); return l ? [...l.children].filter(e => e.dataset.testid === 'message-assistant') : []; };
const users = () => { const l = chatList(); return l ? [...l.children].filter(e => e.dataset.testid === 'message-user') : []; };
const stopShown = () => {
  const view = document.querySelector('[data-testid=chat-view]');
  for (const part of view ? view.children : [])
    if (part.dataset.testid !== 'chat-scroll' && part.querySelector('[data-testid=stop-button]')) return true;
  return false;
};
"""


# Marks, in the page, when the last piece of the answer reached it and when the
# frame showing the answer's end was drawn (the frame after the change), so
# that the figure holds no polling delay. Only the pieces drawn since the last
# look are read, so that the probe's own cost does not grow with the answer.
# It also notes when each of the checkpoints "TENTH-1 reached" ... "TENTH-9
# reached" first shows.
BENCH_PROBE = CHAT_LOOKUP + """
const before = answers().length;
const probe = window.__benchProbe = {lastDelta: null, shown: null, tenths: {}};
const sink = window.__TARNEL_EVENT__;
window.__TARNEL_EVENT__ = (event, payload) => {
  if (event === 'message_update') probe.lastDelta = Date.now();
  return sink(event, payload);
};
// The answer's pieces lie in nested groups: the last one, and the one before a piece.
const lastPiece = (n) => { while (n && !n.classList.contains('markdown-piece')) n = n.lastElementChild; return n; };
const pieceBefore = (n, body) => {
  while (n !== body && !n.previousElementSibling) n = n.parentElement;
  return n === body ? null : lastPiece(n.previousElementSibling);
};
let next = 1, seen = null;
const watch = new MutationObserver(() => {
  const a = answers();
  const body = a.length > before && a[a.length - 1].querySelector('.markdown-content');
  const last = body && lastPiece(body);
  if (!last) return;
  // The pieces drawn since the last look (and that one, which may have grown), oldest first.
  const fresh = [];
  for (let p = last; p; p = p === seen ? null : pieceBefore(p, body)) fresh.unshift(p);
  for (const p of fresh)
    while (next <= 9 && p.textContent.includes('TENTH-' + next + ' reached')) probe.tenths[next++] = Date.now();
  seen = last;
  if (!last.textContent.includes('THE-END.')) return;
  watch.disconnect();
  requestAnimationFrame(() => setTimeout(() => { probe.shown = Date.now(); }, 0));
});
watch.observe(document.body, {subtree: true, childList: true, characterData: true});
return true;
"""


def one_paragraph():
    """200 KB of prose in 2,000 pieces, one paragraph from start to end."""
    pieces = []
    for i in range(2000):
        body = f"w{i:05d} " + "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor " \
               "incididunt ut labore et dolore magna aliqua "
        pieces.append(body[:100])
    pieces[-1] = pieces[-1][:90] + " THE-END."
    return pieces


def many_blocks(size):
    """About `size` bytes of Markdown (headings, code, lists, formulas, tables
    and prose, with a checkpoint at each tenth) in pieces of 100 characters."""
    parts = []
    total = 0
    i = 0
    tenth = 1
    while total < size:
        if total >= tenth * size // 10:
            parts.append(f"Checkpoint TENTH-{tenth} reached.")
            tenth += 1
        p = [f"## Section {i}\n\nSome prose about item {i}, with `inline code`, **bold** text and $x_{{{i}}}^2$.",
             f"```ts\nfunction f{i}(x: number): number {{\n  return x < 3 ? x : f{i}(x - 1);\n}}\n```",
             f"- first point {i}\n- second point\n  - nested detail\n- third point",
             f"$$\n\\sum_{{k=0}}^{{{i}}} k = \\frac{{{i}({i}+1)}}{{2}}\n$$",
             f"| a | b |\n|---|---|\n| {i} | 中文 |",
             f"A longer paragraph {i}: " + " ".join(["words of an answer that goes on"] * 8) + "."][i % 6]
        parts.append(p)
        total += len(p.encode()) + 2
        i += 1
    text = "\n\n".join(parts) + "\n\nThe last words. THE-END."
    return [text[k:k + 100] for k in range(0, len(text), 100)]


def bench_answer(s, stand_in, name, pieces, delay):
    total = sum(len(p.encode()) for p in pieces)
    stand_in.scripts.put(text_answer(pieces, delay=delay))
    SESSION_ANSWERS.append("".join(pieces))
    before = s.script(CHAT_LOOKUP + "return answers().length;")
    s.script(BENCH_PROBE)
    send_text(s, "Write a lot")
    clicked = time.time()
    s.wait_for(CHAT_LOOKUP + f"""
        const a = answers();
        let last = a.length > {before} && a[a.length-1].querySelector('.markdown-content');
        while (last && !last.classList.contains('markdown-piece')) last = last.lastElementChild;
        return last && last.textContent.includes('THE-END.');""", 600)
    polled = time.time()
    probe = s.wait_for("const p = window.__benchProbe; return p.shown && p;", 10)
    shown = probe["shown"] / 1000
    started, finished = stand_in.send_times[-1]
    sending = finished - started
    page = shown - started
    print(f"{name}: {total} bytes in {len(pieces)} pieces")
    print(f"  stand-in sending time: {sending:.3f} s")
    print(f"  last piece reached the page after: {probe['lastDelta'] / 1000 - started:.3f} s")
    print(f"  page shows all of it after: {page:.3f} s (from the click: {shown - clicked:.3f} s; "
          f"the driver's poll saw it after {polled - started:.3f} s)")
    # How far the page is behind the stand-in at each checkpoint: flat when a
    # frame's cost does not grow with the answer.
    text = "".join(pieces)
    ratios = []
    for t, at in sorted(probe["tenths"].items(), key=lambda e: int(e[0])):
        mark = f"TENTH-{t} reached"
        # The piece that completes the checkpoint; event 0 is the role chunk.
        k = (text.index(mark) + len(mark) - 1) // len(pieces[0]) + 1
        sent = stand_in.event_times[k] - started
        ratios.append((at / 1000 - started) / sent)
        print(f"  {int(t) * 10}% of the answer: sent after {sent:.3f} s, "
              f"shown {at / 1000 - stand_in.event_times[k]:.3f} s later (ratio {ratios[-1]:.2f})")
    if ratios:
        ratios.append(page / sending)
        print(f"  ratio page / stand-in at every tenth: {' '.join(f'{r:.2f}' for r in ratios)} "
              f"(highest {max(ratios):.2f})")
    return page / sending


def fast_answer(text, piece=7, per_write=512):
    """`text` as an answer streamed at full speed in `piece`-character
    deltas, many events to a write, as a fast model over a fast link."""
    deltas = [chunk({"content": text[i:i + piece]}) for i in range(0, len(text), piece)]
    events = [(0, chunk({"role": "assistant"}))]
    events += [(0, "".join(deltas[i:i + per_write])) for i in range(0, len(deltas), per_write)]
    events += [(0, chunk({}, "stop")), (0, "data: [DONE]\n\n")]
    return events, len(deltas)


def stall(s):
    return s.script("return window.__stall.max;")


def awkward_blocks(size):
    """many_blocks with, every 40 blocks, raw HTML that holds Markdown across
    blank lines and a numbered list whose items a code block parts: pieces the
    finished answer cannot keep one by one."""
    text = "".join(many_blocks(size))
    parts = text.split("\n\n")
    for k in range(20, len(parts) - 1, 40):
        parts[k] += ("\n\n<details>\n<summary>More</summary>\n\nHidden *text*.\n\n</details>"
                     "\n\n1. first\n\n```\ncode\n```\n\n2. second")
    return "\n\n".join(parts)


def defined_links_crlf(size):
    """many_blocks whose paragraphs refer to links defined near the start and
    at the end, every line ended by a carriage return and a line feed."""
    parts = "".join(many_blocks(size)).split("\n\n")
    parts.insert(1, "[docs]: https://example.com/docs \"Docs\"")
    for k in range(2, len(parts) - 1, 25):
        parts[k] += "\n\nSee [docs] and [the notes][notes]."
    parts.insert(len(parts) - 1, "[notes]: https://example.com/notes")
    return "\r\n\r\n".join(p.replace("\n", "\r\n") for p in parts)


def open_html_early(size):
    """many_blocks after an element that is never closed (it holds the whole answer)."""
    return "Intro.\n\n<div>\n\n" + "".join(many_blocks(size))


def open_html_mixed(size):
    """many_blocks in an element never closed, with a slanted run opened early and a comment
    opened in a line halfway, never closed either, every line ended by CR LF."""
    parts = "".join(many_blocks(size)).split("\n\n")
    parts.insert(len(parts) // 10, "Some <i>slanted words, never closed")
    parts.insert(len(parts) // 2, "A note <!-- never closed")
    text = "Intro.\n\n<div class=\"note\">\n<blockquote>\n\n" + "\n\n".join(parts)
    return text.replace("\n", "\r\n")


def long_code_block(size):
    """A short start, then one code block of about `size` bytes that stays
    open while it streams (its closing fence comes last)."""
    line = "    total += weights[i] * values[i]  # accumulate the next term\n"
    return ("Here is the generated module.\n\n```python\n" + line * (size // len(line))
            + "```\n\n" + "".join(many_blocks(64 << 10)))


def long_table(size, shape=""):
    """A short start, one table of about `size` bytes of rows that stays open while it
    streams, and a last paragraph. `shape`: "br", line break tags in its cells; "bare", no
    pipe at the ends of its lines; "under", right under the line of text before it; "item",
    inside the first item of a bullet list, under the item's line of text, another item after it."""
    if shape == "br":
        rows = "".join(f"| {i} | item {i}<br>more | {i * 7 % 1000} | a note<br/>text |\n" for i in range(size // 44))
    elif shape == "bare":
        rows = "".join(f"{i} | item {i} | {i * 7 % 1000} | some note text\n" for i in range(size // 36))
    else:
        rows = "".join(f"| {i} | item {i} | {i * 7 % 1000} | some note text |\n" for i in range(size // 40))
    head = "id | name | value | note\n---|---|---|---\n" if shape == "bare" else "| id | name | value | note |\n|---|---|---|---|\n"
    start = "Here is the table:\n" if shape == "under" else "Here is the table.\n\n"
    if shape == "item":
        indent = lambda lines: "".join("  " + line + "\n" for line in lines.splitlines())
        return (start + "- Results:\n" + indent(head + rows) + "- The next item.\n"
                + "\nThe last words. THE-END.")
    return start + head + rows + "\nThe last words. THE-END."


def long_list(size):
    """A short start, one bullet list of about `size` bytes of short items that stays open while
    it streams, and a last paragraph."""
    items = "".join(f"- item {i}: some words of the item\n" for i in range(size // 36))
    return "Here is the list.\n\n" + items + "\nThe last words. THE-END."


def bench_stream_stall(s, stand_in, name="a 1 MB answer", text=None):
    """The page's longest stall while a 1 MB answer of Markdown streams at
    full speed in 7-character pieces. BENCH_STALLS (words of the names,
    comma-separated, e.g. "raw,message") limits the run to some of them."""
    if not wanted_stall(name):
        return
    text = text or "".join(many_blocks(1 << 20))
    events, count = fast_answer(text)
    stand_in.scripts.put(events)
    SESSION_ANSWERS.append(text)
    before = s.script(CHAT_LOOKUP + "return answers().length;")
    s.script(STALL_PROBE)
    send_text(s, "Write a lot, fast")
    # The answer's text is read last: reading a megabyte answer's text while its parts still go
    # in held the page itself (a quarter of a second and more each poll), which is the driver's
    # doing, not the page's.
    s.wait_for(CHAT_LOOKUP + f"""
        const a = answers();
        return a.length > {before} && !stopShown() &&
               !a[a.length - 1].querySelector('[data-rendering]') &&
               a[a.length - 1].textContent.includes('THE-END.');""", 1800)
    longest = stall(s)
    started, finished = stand_in.send_times[-1]
    print(f"page stall, {name} streamed at full speed ({len(text.encode())} bytes in {count} pieces of 7 "
          f"characters, sent in {finished - started:.2f} s, shown whole {time.time() - started:.2f} s after the "
          f"first): longest {longest:.0f} ms (goal: under 200 ms)", flush=True)
    cost = s.script(GROUP_COST_PROBE)
    print(f"  its largest piece: {cost['bytes']} characters of HTML, {cost['nodes']} nodes; in ms: HTML parse "
          f"{cost['parse']:.0f}, a walk over its nodes {cost['walk']:.0f}, serialisation {cost['serialise']:.0f}, "
          f"put into the page and laid out {cost['insertAndLayout']:.0f}", flush=True)


# Where the time of drawing the answer's largest piece goes in the page's engine: the HTML
# parse and serialisation the sanitiser starts and ends with, a walk over every node as the
# sanitiser makes (reading each one's attributes), and putting the HTML into the page with
# its layout. Figures in ms.
GROUP_COST_PROBE = """
const a = document.querySelectorAll('[data-testid=message-assistant]');
const pieces = [...a[a.length - 1].querySelectorAll('.markdown-piece')];
let piece = null, html = '';
for (const p of pieces) {
  const h = p.innerHTML;
  if (h.length > html.length) { piece = p; html = h; }
}
const out = {bytes: html.length};
let t = performance.now();
const doc = new DOMParser().parseFromString(html, 'text/html');
out.parse = performance.now() - t;
t = performance.now();
let nodes = 0, attrs = 0;
const walk = doc.createNodeIterator(doc.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT | NodeFilter.SHOW_COMMENT);
for (let n = walk.nextNode(); n; n = walk.nextNode()) {
  nodes++;
  if (n.attributes) for (const at of n.attributes) attrs += at.value.length > 0 ? 1 : 0;
  void n.nodeName.toLowerCase();
}
out.walk = performance.now() - t;
out.nodes = nodes;
t = performance.now();
void doc.body.innerHTML;
out.serialise = performance.now() - t;
t = performance.now();
const box = document.createElement('div');
box.className = 'markdown-piece';
piece.parentElement.appendChild(box);
box.innerHTML = html;
void box.getBoundingClientRect().height;
out.insertAndLayout = performance.now() - t;
box.remove();
return out;
"""


def wanted_stall(name):
    wanted = [w.strip() for w in os.environ.get("BENCH_STALLS", "").split(",") if w.strip()]
    return not wanted or any(w in name for w in wanted)


def bench_load_stall(s, name):
    """The page's longest stall, and the time until it is drawn whole, while the session the
    last answers were streamed into is loaded again from the session selector (its answers
    are drawn from disk, never streamed), from a new session."""
    if not wanted_stall(name):
        return
    from test_sessions import menu
    session = (ok_value(s.invoke("get_current_session_info")) or {}).get("id")
    # Letting the conversation on the page go (New session) is a cost of its own: the engine
    # frees every element of it. Measured until the page has been idle a while after.
    elements = s.script("return document.getElementsByTagName('*').length;")
    # The pointer passing over the pane separator, from the tabs into the conversation and back,
    # resting on it on the way: a resize cursor shown by a rule for every element restyled the
    # whole page as the pointer came onto it and again as it left.
    s.script(STALL_PROBE)
    left, right, top, bottom = s.script(
        "const r = document.querySelector('.workspace-separator').getBoundingClientRect();"
        "return [r.left, r.right, r.top, r.bottom];")
    y = top + (bottom - top) / 4
    middle = (left + right) / 2
    for _ in range(2):
        pointer(s, pointer_to(left - 150, y), pointer_to(middle, y, 150), pointer_to(right + 150, y, 150),
                pointer_to(middle, y, 150), pointer_to(left - 150, y, 150))
    s.cmd("DELETE", "/actions")
    time.sleep(1)
    print(f"page stall, the pointer passing over the pane separator beside the conversation of {elements} elements: "
          f"longest {stall(s):.0f} ms (goal: under 200 ms)", flush=True)
    # A menu opened and closed moves the focus twice, which some style rules made a walk of
    # the whole page.
    s.script(STALL_PROBE)
    for _ in range(2):
        click(s, "[data-testid=menu-session]")
        time.sleep(0.5)
    print(f"page stall, the Session menu opened and closed over {elements} elements: "
          f"longest {stall(s):.0f} ms (goal: under 200 ms)", flush=True)
    bench_terminal_stall(s, elements)
    bench_panels_stall(s, elements)
    answers = list(SESSION_ANSWERS)
    new_session(s, lambda: s.script(STALL_PROBE))
    time.sleep(2)
    print(f"page stall, letting go the conversation of {elements} elements on the page (New session): "
          f"longest {stall(s):.0f} ms (goal: under 200 ms)", flush=True)
    menu(s, "Load...")
    s.wait_for(f"""return [...document.querySelectorAll('[data-testid=session-row]')]
        .some(e => e.innerText.includes({session[:8]!r}));""", 30)
    s.script(STALL_PROBE)
    clicked = time.time()
    s.script(f"""[...document.querySelectorAll('[data-testid=session-row]')]
        .find(e => e.innerText.includes({session[:8]!r})).click(); return true;""")
    # Bounded, so that the bench goes on to its later figures: where the session is not drawn
    # whole by then, the share of its text on the page is printed instead.
    limit = float(os.environ.get("BENCH_DRAW_LIMIT", "900"))
    whole = CHAT_LOOKUP + """
        const a = answers();
        return a.length > 0 && !document.querySelector('[data-rendering]') &&
               a[a.length - 1].textContent.includes('THE-END.');"""
    done = False
    while time.time() - clicked < limit and not done:
        try:
            done = bool(s.script(whole))
        except WebDriverError:
            pass
        if not done:
            time.sleep(0.25)
    longest = stall(s)
    drawn = time.time() - clicked
    long_answers = s.script(CHAT_LOOKUP + f"""
        return answers().filter(a => a.textContent.length >= {32 << 10}).length;""")
    if done:
        print(f"page stall, {name}: drawn whole {drawn:.2f} s after the click ({long_answers} answers of 32 KB "
              f"of text or more), longest {longest:.0f} ms (goal: under 200 ms)", flush=True)
    else:
        shown = s.script(CHAT_LOOKUP + "return answers().reduce((n, a) => n + a.textContent.length, 0);")
        total = sum(len(a) for a in SESSION_ANSWERS)
        print(f"page stall, {name}: NOT drawn whole {drawn:.0f} s after the click (the bound, BENCH_DRAW_LIMIT): "
              f"{shown} characters of text shown of about {total} of Markdown, longest {longest:.0f} ms "
              f"(goal: under 200 ms)", flush=True)
    SESSION_ANSWERS[:] = answers
    bare = bare_page_load(answers)
    if bare:
        print(f"  beside it, a bare WebKitGTK page showing cmark-gfm's HTML of the same {len(answers)} answers "
              f"({sum(len(a.encode()) for a in answers)} bytes of Markdown): drawn whole {bare[0] / 1000:.2f} s "
              f"after its start, longest frame gap {bare[1]:.0f} ms", flush=True)


# The answers streamed into the current session by the bench, in order (the Markdown a bare
# page is given as the reference for loading the session again).
SESSION_ANSWERS = []

# The bare page's own probe: its longest frame gap (a timer every 16 ms) from the start of its
# parse until the frame after its load event, and the time until then, given in its title.
BARE_PAGE_HEAD = """<!doctype html><html><head><meta charset="utf-8"><script>
const started = performance.now();
let last = started, longest = 0;
const tick = () => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; };
const timer = setInterval(tick, 16);
addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
  tick();
  clearInterval(timer);
  document.title = 'DONE ' + (performance.now() - started).toFixed(0) + ' ' + longest.toFixed(0);
}, 0))));
</script></head><body>
"""


def bare_page_load(texts):
    """(ms until drawn whole, longest frame gap in ms) of a bare WebKitGTK window
    (bench_bare_webview) showing cmark-gfm's HTML of `texts` with the chat's settings, or
    None when either is missing."""
    bare = os.path.join(os.path.dirname(os.path.abspath(harness.ARGS.binary)), "src", "bench_bare_webview")
    if not texts or not os.access(bare, os.X_OK) or not shutil.which("cmark-gfm"):
        return None
    html = [BARE_PAGE_HEAD]
    for text in texts:
        html.append(subprocess.run(["cmark-gfm", "--hardbreaks", "--unsafe", "-e", "table", "-e", "strikethrough",
                                    "-e", "autolink", "-e", "tasklist"], input=text.encode(), capture_output=True,
                                   check=True).stdout.decode())
    html.append("</body></html>")
    path = os.path.join(harness.scratch_dir("tarnel-bench-bare-"), "answers.html")
    with open(path, "w") as f:
        f.write("".join(html))
    try:
        out = subprocess.run([harness.ARGS.xvfb_run, "-a", "-s", "-screen 0 1280x900x24", bare, "--page", path],
                             capture_output=True, timeout=600).stdout.decode().split()
        return float(out[0]), float(out[1])
    except (subprocess.SubprocessError, IndexError, ValueError):
        return None


def bench_terminal_stall(s, elements):
    """The Shell tab first shown beside the long conversation, then the window resized with it
    shown (its terminal fitted anew at each size); once a run. The terminal widget rewrites its
    own style sheets at each size: where a rewritten sheet restyles the whole page, seconds."""
    if getattr(bench_terminal_stall, "done", False):
        return
    bench_terminal_stall.done = True
    from test_terminal import badge
    tab = s.script("const t = document.querySelector('[role=tab][aria-selected=true]'); return t && t.dataset.testid;")
    s.script(STALL_PROBE)
    click(s, "[data-testid=workspace-tab-shell]")
    wait_until(lambda: badge(s) == "Idle", 30)
    time.sleep(2)
    print(f"page stall, the Shell tab first shown beside the conversation of {elements} elements: "
          f"longest {stall(s):.0f} ms (goal: under 200 ms)", flush=True)
    size = s.cmd("GET", "/window/rect")
    s.script(STALL_PROBE)
    # (the height only: a new width lays the conversation out anew, a cost of its own)
    for height in (size["height"] - 120, size["height"]):
        s.cmd("POST", "/window/rect", {"width": size["width"], "height": height})
        time.sleep(1.5)
    print(f"page stall, the terminal resized (the window's height, twice) beside the conversation of {elements} elements: "
          f"longest {stall(s):.0f} ms (goal: under 200 ms)", flush=True)
    if tab:
        click(s, f"[data-testid={tab}]")
        time.sleep(1)


# The wiki pages and the files the Wiki and Editor tabs show beside the long conversation.
BENCH_PAGES = {
    "pages/intro.md": "# Intro ^b-intro001\n\nFirst words. ^b-intro002\n\n- an item ^b-intro003\n",
    "pages/tools.md": "# Tools ^b-tools001\n\n```go ^b-tools002\nx := 1\n```\n\nMass $m$ here. ^b-tools003\n",
}
BENCH_FILES = {
    "notes.md": ("# Notes\n\nSome words.\n", "markdown"),
    "tool.py": ("import os\n\nprint(os.getcwd())\n", "python"),
    "style.css": ("a { color: #ff0000; }\nb { color: rgb(0, 128, 0); }\n", "css"),
}


def bench_panels_stall(s, elements):
    """The Wiki tab and the Editor tab beside the long conversation, once a run: each first shown
    with a page or a file opened, another opened, the tabs switched, the files closed. Their
    libraries write style sheets of their own as their views come and go: where such a sheet is
    put into the document or taken out, the whole page is restyled, seconds."""
    if getattr(bench_panels_stall, "done", False):
        return
    bench_panels_stall.done = True
    tab = s.script("const t = document.querySelector('[role=tab][aria-selected=true]'); return t && t.dataset.testid;")

    def measured(name, act):
        s.script(STALL_PROBE)
        act()
        time.sleep(2)
        print(f"page stall, {name} beside the conversation of {elements} elements: "
              f"longest {stall(s):.0f} ms (goal: under 200 ms)", flush=True)

    def open_page(page, text):
        s.script("document.querySelector(`[data-testid=\"wiki-page-${arguments[0]}\"]`).click(); return true;", page)
        wait_until(lambda: text in (s.script("const e = document.querySelector('.bn-editor'); return e ? e.innerText : '';") or ""), 60)

    def wiki_first():
        click(s, "[data-testid=workspace-tab-wiki]")
        wait_until(lambda: s.script("return !!document.querySelector('[data-testid=\"wiki-page-pages/intro.md\"]');"), 60)
        open_page("pages/intro.md", "First words")

    def open_file(name):
        text, language = BENCH_FILES[name]
        s.script("window.__TARNEL_EVENT__('editor_state_changed', arguments[0]);",
                 {"action": "open", "file": {"path": os.path.join(bench_panels_stall.work, name), "name": name, "content": text,
                                             "language": language, "isDirty": False}})
        wait_until(lambda: s.script(f"const e = {harness.CODE_EDITOR}.querySelector('.monaco-editor .view-lines');"
                                    "return !!e && e.textContent.includes(arguments[0]);", text.split()[1]), 60)

    def editor_first():
        click(s, "[data-testid=workspace-tab-editor]")
        open_file("notes.md")
        harness.click_in(s, harness.CODE_EDITOR, ".monaco-editor .view-lines")

    def switch():
        for to in ("wiki", "editor", "skills", "editor"):
            click(s, f"[data-testid=workspace-tab-{to}]")
            time.sleep(1)

    def close_files():
        while s.script("const b = document.querySelector('[data-testid=editor-filetab-close]'); if (b) b.click(); return !!b;"):
            time.sleep(1)

    measured("the Wiki tab first shown and a page opened", wiki_first)
    measured("another wiki page opened", lambda: open_page("pages/tools.md", "Mass"))
    measured("the Editor tab first shown and a file opened", editor_first)
    measured("other files opened in the code editor (Python, CSS with colours)",
             lambda: (open_file("tool.py"), open_file("style.css")))
    measured("the tabs switched (Wiki, Editor, Skills, Editor)", switch)
    measured("the code editor's files closed", close_files)
    if tab:
        click(s, f"[data-testid={tab}]")
        time.sleep(1)


def new_session(s, before_create=None):
    from test_sessions import menu
    SESSION_ANSWERS.clear()
    menu(s, "New")
    s.wait_for("return !!document.querySelector('[data-testid=new-session-create]');", 10)
    if before_create:
        before_create()
    click(s, "[data-testid=new-session-create]")
    s.wait_for(CHAT_LOOKUP + "return answers().length === 0;", 30)


def bench_load_many_stall(s, stand_in, name, sizes):
    """bench_load_stall for a session of several long answers of mixed Markdown (of `sizes`
    bytes), all drawn from disk at once when it is loaded."""
    if not wanted_stall(name):
        return
    new_session(s)
    for k, size in enumerate(sizes):
        SESSION_ANSWERS.append("".join(many_blocks(size)))
        stand_in.scripts.put(fast_answer(SESSION_ANSWERS[-1])[0])
        send_text(s, f"Write a lot, part {k}")
        s.wait_for(CHAT_LOOKUP + f"""
            const a = answers();
            return a.length > {k} && !stopShown() && !a[a.length - 1].querySelector('[data-rendering]') &&
                   a[a.length - 1].textContent.includes('THE-END.');""", 1800)
    bench_load_stall(s, name)


# The documents converted to Markdown by pandoc that the bench streams and loads again: "man:NAME"
# (a manual page of this machine), "html:PATH" or "rst:PATH"; "md:PATH", a Markdown file as it is
# (a path relative to the clone where not absolute); "pre:" before any of them puts a line naming
# "<pre>" in a code span on top (text that only looks like a raw element). Taken from what is on
# the machine at bench time; a document missing is skipped. BENCH_DOCUMENTS (comma-separated)
# puts others in their place.
BENCH_DOCUMENTS = ("man:bash,man:git-config,pre:man:git-config,man:pandoc,man:tmux,pre:man:tmux,"
                   "md:ui/node_modules/highlight.js/CHANGES.md")
PRE_LINE = "HTML inside `<pre>` blocks is removed.\n\n"


def pandoc_document(named):
    """(name, Markdown) of a document given as in BENCH_DOCUMENTS, written by pandoc as
    GitHub-flavoured Markdown (its "<!-- -->" lines between adjacent lists and all), or None where
    pandoc or the document is missing."""
    lead = ""
    if named.startswith("pre:"):
        named, lead = named[4:], PRE_LINE
    kind, _, what = named.partition(":")
    if kind == "md":
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
        path = what if os.path.isabs(what) else os.path.normpath(os.path.join(root, what))
        if not os.path.isfile(path):
            return None
        with open(path, encoding="utf-8", errors="replace") as f:
            return f"{'the line naming <pre> over ' if lead else ''}the Markdown file {os.path.basename(path)}", \
                lead + f.read() + "\nTHE-END.\n"
    pandoc = shutil.which("pandoc")
    if not pandoc or kind not in ("man", "html", "rst"):
        return None
    if kind == "man":
        found = subprocess.run(["man", "-w", what], capture_output=True, text=True) if shutil.which("man") else None
        path = found.stdout.strip() if found and found.returncode == 0 else ""
        name = f"{'the line naming <pre> over ' if lead else ''}the {what} manual page"
    else:
        path, name = what, f"the {kind} document {os.path.basename(what)}"
    if not path or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        source = f.read()
    if path.endswith(".gz"):
        source = gzip.decompress(source)
    out = subprocess.run([pandoc, "-f", kind, "-t", "gfm"], input=source, capture_output=True)
    if out.returncode != 0:
        return None
    return name, lead + out.stdout.decode() + "\nTHE-END.\n"


def bench_document_stall(s, stand_in, named):
    """The page's longest stall while a document converted by pandoc streams in as the only answer of
    a new session, and while that session is loaded again, beside a bare page showing it."""
    document = pandoc_document(named)
    if document is None:
        print(f"page stall, the document {named}: pandoc or the document missing; skipped", flush=True)
        return
    name, text = document
    how = "as it is" if named.split(":")[-2] == "md" else "converted by pandoc"
    streamed = f"{name} {how} ({len(text.encode())} bytes, {text.count('<!--')} comment lines)"
    loaded = f"a session whose answer is {name} {how}, loaded"
    if not wanted_stall(streamed) and not wanted_stall(loaded):
        return
    new_session(s)
    bench_stream_stall(s, stand_in, streamed, text)
    bench_load_stall(s, loaded)


def bench_message_stall(s, stand_in):
    """The page's longest stall from sending a 1 MiB message (put into the
    field as a paste would) until its answer has ended."""
    if not wanted_stall("a 1 MiB message"):
        return
    line = "A pasted line of a long log, with words, numbers 0123456789 and <tags> & ${vars}.\n"
    text = (line * ((1 << 20) // len(line) + 1))[:(1 << 20) - 12] + "MESSAGE-END."
    stand_in.scripts.put(text_answer(["Read it all. ", "ANSWER-END."]))
    sent = s.script(CHAT_LOOKUP + "return users().length;")
    s.script("""
        const field = document.getElementById('message-input');
        const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
        set.call(field, arguments[0]);
        field.dispatchEvent(new Event('input', {bubbles: true}));
        return true;""", text)
    s.wait_for("return !document.querySelector('[data-testid=send-button]').disabled;", 60)
    s.script(STALL_PROBE)
    s.script("document.querySelector('[data-testid=send-button]').click(); return true;")
    s.wait_for(CHAT_LOOKUP + f"""
        const u = users();
        const a = answers();
        return u.length > {sent} && !stopShown() &&
               !u[u.length - 1].querySelector('[data-rendering]') &&
               u[u.length - 1].textContent.endsWith('MESSAGE-END.') &&
               a.length && a[a.length - 1].textContent.includes('ANSWER-END.');""", 1800)
    longest = stall(s)
    print(f"page stall, a 1 MiB message sent ({len(text.encode())} bytes, until its answer ended): "
          f"longest {longest:.0f} ms (goal: under 200 ms)", flush=True)


# A megabyte answer fills the stand-in model's context, and the agent then
# asks the model to compact it. The stand-in answers that at once, as a model
# would: left waiting, it held the run open half a minute and then failed it,
# and the figures were of that failure's path, not of the answer.
COMPACTION_ANSWER = text_answer(["## Summary\nThe user asked for long answers, which were written in full."])


def run_bench(h, stand_in):
    stand_in.answer_of = lambda body: (COMPACTION_ANSWER if "Please analyze the following conversation" in body
                                       else None)
    prepare_home(h, stand_in)
    harness.write_pages(os.path.join(h.home, ".tarnel", "wiki"), BENCH_PAGES)
    bench_panels_stall.work = os.path.join(h.home, "work")
    harness.write_pages(bench_panels_stall.work, {name: text for name, (text, _) in BENCH_FILES.items()})
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)
    # A short pause between pieces, like a fast model.
    if not os.environ.get("BENCH_STALLS_ONLY"):
        ratio = bench_answer(s, stand_in, "answer, one paragraph", one_paragraph(), 0.001)
        print(f"  ratio page / stand-in: {ratio:.2f} (goal: 1.20 or less)")
        # About 30 KB a second, still tens of times what a model writes.
        ratio = bench_answer(s, stand_in, "answer, Markdown with code, formulas, lists and tables",
                             many_blocks(1 << 20), 0.003)
        print(f"  ratio page / stand-in: {ratio:.2f} (goal: 1.05 or less at every tenth)")
    if os.environ.get("BENCH_RATIOS_ONLY"):
        s.quit_app()
        return
    bench_stream_stall(s, stand_in, "a 1 MB answer of mixed Markdown")
    bench_load_stall(s, "a session whose last answer is 1 MB of mixed Markdown, loaded")
    bench_stream_stall(s, stand_in, "a 1 MB answer with raw HTML and parted lists (its pieces do not all join)",
                       awkward_blocks(1 << 20))
    bench_stream_stall(s, stand_in, "a 1 MB answer with link definitions and CRLF line ends",
                       defined_links_crlf(1 << 20))
    bench_stream_stall(s, stand_in, "a 1 MB answer inside a raw element never closed",
                       open_html_early(1 << 20))
    bench_stream_stall(s, stand_in, "a 1 MB answer mixing raw HTML and a comment never closed, CRLF",
                       open_html_mixed(1 << 20))
    bench_stream_stall(s, stand_in, "a 1 MB answer that is one code block while it streams",
                       long_code_block(1 << 20))
    bench_stream_stall(s, stand_in, "a 1 MB answer that is one table while it streams", long_table(1 << 20))
    bench_load_stall(s, "a session whose last answer is one table of 1 MB, loaded")
    bench_stream_stall(s, stand_in, "a 256 KB answer that is one table with line breaks in its cells while it streams",
                       long_table(256 << 10, "br"))
    bench_load_stall(s, "a session whose last answer is a table with line breaks in its cells, loaded")
    bench_stream_stall(s, stand_in, "a 1 MB answer that is one table with line breaks in its cells while it streams",
                       long_table(1 << 20, "br"))
    bench_stream_stall(s, stand_in, "a 256 KB answer that is one table with no leading pipe while it streams",
                       long_table(256 << 10, "bare"))
    bench_stream_stall(s, stand_in, "a 256 KB answer that is one table under a line of text while it streams",
                       long_table(256 << 10, "under"))
    bench_stream_stall(s, stand_in, "a 256 KB answer that is one table inside a list item while it streams",
                       long_table(256 << 10, "item"))
    bench_load_stall(s, "a session whose last answer is a table inside a list item, loaded")
    bench_stream_stall(s, stand_in, "a 1 MB answer that is one bullet list while it streams", long_list(1 << 20))
    bench_load_many_stall(s, stand_in, "a session of 8 answers of 200 KB to 1 MB of mixed Markdown, loaded",
                          [200 << 10, 1 << 20, 300 << 10, 200 << 10, 512 << 10, 250 << 10, 1 << 20, 200 << 10])
    bench_message_stall(s, stand_in)
    for named in os.environ.get("BENCH_DOCUMENTS", BENCH_DOCUMENTS).split(","):
        if named.strip():
            bench_document_stall(s, stand_in, named.strip())
    s.quit_app()


def main():
    run_with_stand_in(lambda h, stand_in: (run_bench if harness.ARGS.bench else run_tests)(h, stand_in),
                      add_args=lambda p: p.add_argument("--bench", action="store_true"))


if __name__ == "__main__":
    main()
