#!/usr/bin/env python3
"""End-to-end test of a run whose model streams far faster than the page
takes it, in the real window under Xvfb: the stand-in model streams a
multi-megabyte `write` argument in 5-character pieces (hundreds of thousands
of events) while the page is kept busy; the run must not die, the tool must
write the whole file, the final answer must show and the session file must
hold it. Then a long text answer streamed at full speed in 7-character
pieces: the window keeps answering (its timers run), the pieces reach the
page joined, and the page shows the answer whole and exact.

--megabytes sets the argument's size (default 2).
"""

import json
import os
import subprocess
import threading
import time

import harness
from harness import check, ok_value, wait_until, shot
from chat_fixtures import (chunk, text_answer, prepare_home, page_state, LARGEST_EVENTS,
                           largest_events, send_text, session_file_messages, run_with_stand_in)
from test_terminal import STALL_PROBE, program_pids

PIECE = 5


def piece_event(text):
    # The pieces are letters and digits only, so no escaping is needed.
    return ('data: {"id":"chatcmpl-e2e","object":"chat.completion.chunk","model":"stand-in-model","choices":'
            '[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"' + text + '"}}]},'
            '"finish_reason":null}]}\n\n')


def flood_answer(path, content, batch=2000):
    """A tool call of `write` whose argument text arrives in PIECE-character
    pieces, written to the socket in batches of events."""
    head = json.dumps({"path": path, "content": ""})[:-2]  # ends with: "content": "
    events = [(0, chunk({"role": "assistant"})),
              (0, chunk({"tool_calls": [{"index": 0, "id": "call_big", "type": "function",
                                         "function": {"name": "write", "arguments": head}}]}))]
    pieces = [content[i:i + PIECE] for i in range(0, len(content), PIECE)]
    for i in range(0, len(pieces), batch):
        events.append((0, "".join(piece_event(p) for p in pieces[i:i + batch])))
    events.append((0, chunk({"tool_calls": [{"index": 0, "function": {"arguments": "\"}"}}]})))
    events += [(0, chunk({}, "tool_calls")), (0, "data: [DONE]\n\n")]
    return events, len(pieces)


def big_content(size):
    line = "".join(chr(ord("a") + i % 26) for i in range(PIECE * 20))
    text = (line * (size // len(line) + 1))[:size]
    return text[:-7] + "END0123"


class ProcessMemory:
    """Samples the resident memory of the program's processes by name (the
    page's web process among them) while the flood runs."""

    def __init__(self):
        self.peak = {}
        self.trace = []
        self.running = True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        t0 = time.time()
        while self.running:
            now = {}
            for pid in program_pids():
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        name = f.read().strip()
                    with open(f"/proc/{pid}/statm") as f:
                        rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
                except (OSError, IndexError, ValueError):
                    continue
                now[name] = now.get(name, 0) + rss
            for name, rss in now.items():
                self.peak[name] = max(self.peak.get(name, 0), rss)
            self.trace.append((time.time() - t0, now))
            time.sleep(0.5)

    def stop(self):
        self.running = False
        self.thread.join()

    def summary(self):
        return ", ".join(f"{n} {v / 1e6:.0f} MB" for n, v in sorted(self.peak.items(), key=lambda x: -x[1]) if v > 20e6)


def seconds_since_boot():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def kernel_notes(since):
    """The kernel's lines, from `since` (seconds since boot) on, about a
    process killed for want of memory or crashed (none where the kernel log
    cannot be read)."""
    try:
        out = subprocess.run(["dmesg"], capture_output=True, text=True, timeout=5).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    notes = []
    for line in out.splitlines():
        if "Killed process" not in line and "segfault" not in line:
            continue
        try:
            at = float(line[1:line.index("]")])
        except ValueError:
            continue
        if at >= since:
            notes.append(line)
    return notes


def run_flood(h, stand_in):
    prepare_home(h, stand_in)
    size = int(harness.ARGS.megabytes * 1024 * 1024)
    target = os.path.join(h.home, "big.txt")
    content = big_content(size)
    script, pieces = flood_answer(target, content)
    print(f"# {size} bytes in {pieces} pieces of {PIECE} characters")

    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)

    check(s.script(LARGEST_EVENTS), "the page's events can be measured")
    memory = ProcessMemory()
    booted = seconds_since_boot()
    stand_in.scripts.put(script)
    stand_in.scripts.put(text_answer(["All ", "written."]))
    t0 = time.time()
    send_text(s, "Write the big file")
    s.wait_for("return !!document.querySelector('[data-testid=stop-button]');", 20)
    # The page is busy (its thread held) while the model streams.
    for i in range(3):
        s.script("const t = Date.now(); while (Date.now() - t < 2000) {} return true;")
        print(f"# busy period {i + 1} done at {time.time() - t0:.1f}s")
        time.sleep(0.3)

    log = os.path.join(h.home, ".tarnel", "agent", "default", "logs", "mavo-agent.log")
    gone = []

    def finished():
        try:
            p = page_state(s)
        except Exception as e:  # noqa: BLE001 - a page still taking the flood may not answer in time
            print(f"# page busy: {e!r}")
            # A page whose process ended (or a program that ended) never answers again.
            if "invalid session id" in str(e):
                gone.append(str(e))
                return True
            return None
        return p if not p["streaming"] and any("All written." in a for a in p["assistants"]) else None

    st = wait_until(finished, 300)
    elapsed = time.time() - t0
    memory.stop()
    print(f"# peak resident memory during the flood: {memory.summary()}")
    if gone:
        print("# memory over time (s: MB by process):")
        for at, now in memory.trace[-20:]:
            print(f"#   {at:.1f}: " + ", ".join(f"{n} {v / 1e6:.0f}" for n, v in now.items() if v > 20e6))
        print("# the kernel's notes since the flood began on killed or crashed processes:\n#   " + "\n#   ".join(kernel_notes(booted) or ["(none)"]))
        # What the program saw: its log names a crash of the page's process and its reason.
        print("# the program's log:\n" + (open(log, errors="replace").read()[-4000:] if os.path.exists(log) else "(none)"))
        print(f"# the program's exit status: {h.exit_status(timeout=2)}")
    check(st is not None and not gone, f"the final answer shows after the flood ({elapsed:.1f}s)")
    if gone:
        return
    shot(s, "e2e-chat-flood.png")
    st = page_state(s)
    check(any("write" in t for t in st["toolCalls"]), "the write call is shown")
    check(st["toolResults"], "the tool's result is shown")
    largest = largest_events(s)
    check(largest and max(largest.values()) < 256 * 1024,
          f"no event carries the argument whole to the page (largest payloads: {largest})")
    status = ok_value(s.invoke("get_status"))
    check(status.get("status") == "Ready" and status.get("is_streaming") is False, f"status after the run: {status}")
    written = open(target).read() if os.path.exists(target) else ""
    check(written == content, f"the tool wrote the whole argument ({len(written)} of {len(content)} bytes)")
    check(len(stand_in.requests) == 2, f"the tool's result went back to the model ({len(stand_in.requests)} requests)")
    log_text = open(log, errors="replace").read() if os.path.exists(log) else ""
    check("Event stream ended unexpectedly" not in log_text, "the event stream never ended early")
    files, lines = session_file_messages(h)
    text = "\n".join(lines)
    check("All written." in text and "END0123" in text, "the session file holds the call and the answer")
    run_fast_text(h, s, stand_in)
    s.quit_app()


# Counts the answer's text events the page gets from here on.
COUNT_UPDATES = """
    if (!window.__updates) {
      const dispatch = window.__TARNEL_EVENT__;
      window.__TARNEL_EVENT__ = (name, payload) => {
        if (name === 'message_update') window.__updates += 1;
        return dispatch(name, payload);
      };
    }
    window.__updates = 0;
    return true;"""


def fast_text(size):
    """Paragraphs of numbered words, about `size` bytes, ending in a mark."""
    words, total, i = [], 0, 0
    while total < size:
        w = f"w{i}" + ("\n\n" if i % 97 == 96 else " ")
        words.append(w)
        total += len(w)
        i += 1
    return "".join(words) + "FAST-END."


def run_fast_text(h, s, stand_in):
    text = fast_text(300 * 1024)
    deltas = [text[i:i + 7] for i in range(0, len(text), 7)]
    events = [(0, chunk({"role": "assistant"}))]
    events += [(0, "".join(chunk({"content": d}) for d in deltas[i:i + 512])) for i in range(0, len(deltas), 512)]
    events += [(0, chunk({}, "stop")), (0, "data: [DONE]\n\n")]
    stand_in.scripts.put(events)
    before = s.script("return document.querySelectorAll('[data-testid=message-assistant]').length;")
    s.script(COUNT_UPDATES)
    s.script(STALL_PROBE)
    send_text(s, "Write a long answer fast")

    def shown_whole():
        try:
            return s.script(f"""
        const a = document.querySelectorAll('[data-testid=message-assistant]');
        return a.length > {before} && !document.querySelector('[data-testid=stop-button]') &&
               a[a.length - 1].textContent.includes('FAST-END.');""")
        except Exception as e:  # noqa: BLE001 - a frozen page does not answer in time
            print(f"# page busy: {e!r}")
            return None

    check(wait_until(shown_whole, 300), "the fast answer is shown to its end")
    shown = s.script("""
        const a = document.querySelectorAll('[data-testid=message-assistant] [data-testid=markdown-body]');
        return a[a.length - 1].textContent;""") or ""
    check("".join(shown.split()) == "".join(text.split()), f"the page shows the answer exact ({len(shown)} characters)")
    updates = s.script("return window.__updates;")
    check(0 < updates < len(deltas), f"the pieces reach the page joined ({updates} events for {len(deltas)} pieces)")
    # A generous bound that only a frozen window passes: such an answer froze it for over a minute.
    longest = s.script("clearInterval(window.__stallTimer); return window.__stall.max;")
    check(longest < 10_000, f"the window kept answering while the answer streamed (longest stall {longest:.0f} ms)")
    check(wait_until(lambda: "FAST-END." in "\n".join(session_file_messages(h)[1]), 20),
          "the session file holds the fast answer")


def main():
    run_with_stand_in(run_flood, add_args=lambda p: p.add_argument("--megabytes", type=float, default=2.0))


if __name__ == "__main__":
    main()
