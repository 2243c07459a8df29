#!/usr/bin/env python3
"""End-to-end stress of the page -> native reply path in the real window under
Xvfb: several hundred command replies from 1 KB to 2 MB, many of them in flight
at once, while a streamed answer sends events to the page; then a reply that
arrives after the page has been silent for longer than the web engine keeps
its script context; and at the end the program still answers `get_status`.
"""

import time

from harness import check, ok_value, wait_until, shot
from chat_fixtures import chunk, text_answer, prepare_home, send_text, run_with_stand_in

# Reply sizes in bytes of text, and how many reads of each fly at once. The
# sum of the reads is the number of large replies the stress sends.
ROUNDS = [(1_000, 60), (10_000, 60), (50_000, 60), (100_000, 60), (300_000, 40),
          (1_000_000, 20), (2_000_000, 10)]

# Builds a text of about `size` bytes, different for every round, with
# characters that need escaping or are more than one byte long.
PAGE_HELPERS = """
window.__stressText = (size, round) => {
  const unit = `r${round} <b>&amp;</b> "q" \\\\ 中文 😀 tab\\t end\\n`;
  const bytes = new TextEncoder().encode(unit).length;
  return unit.repeat(Math.max(1, Math.round(size / bytes)));
};
window.__stressCall = (cmd, args) =>
  window.webkit.messageHandlers.ipc.postMessage({cmd, args}).then(r => JSON.parse(r));
if (!window.__stressEvents) {
  window.__stressEvents = {count: 0, text: ''};
  const sink = window.__TARNEL_EVENT__;
  window.__TARNEL_EVENT__ = (name, payload) => {
    if (name === 'message_update' && payload && typeof payload.content === 'string') {
      window.__stressEvents.count += 1;
      window.__stressEvents.text += payload.content;
    }
    return sink && sink(name, payload);
  };
}
return true;
"""

# One round: write the memory file, then read it `count` times at once with a
# status and a models query between the reads; every reply is checked whole.
ROUND_SCRIPT = """
const [size, count, round] = [arguments[0], arguments[1], arguments[2]];
const done = arguments[arguments.length - 1];
(async () => {
  const text = window.__stressText(size, round);
  const w = await window.__stressCall('write_memory', {content: text});
  if (!w.ok) return {error: 'write_memory: ' + JSON.stringify(w)};
  const calls = [];
  for (let i = 0; i < count; i++) {
    calls.push(window.__stressCall('read_memory', {}));
    if (i % 10 === 0) calls.push(window.__stressCall('get_status', {}));
    if (i % 20 === 0) calls.push(window.__stressCall('get_models_config', {}));
  }
  const replies = await Promise.all(calls);
  let reads = 0, good = 0, others = 0, bad = [];
  for (const r of replies) {
    if (r.ok && typeof r.value === 'string') {
      reads += 1;
      if (r.value === text) good += 1; else bad.push(r.value.length);
    } else if (r.ok) {
      others += 1;
    } else {
      bad.push(JSON.stringify(r).slice(0, 200));
    }
  }
  return {reads, good, others, bad: bad.slice(0, 5), bytes: text.length};
})().then(done, e => done({error: String(e)}));
"""


def run_stress(h, stand_in):
    prepare_home(h, stand_in)
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)
    s.cmd("POST", "/timeouts", {"script": 120_000})
    check(s.script(PAGE_HELPERS) is True, "the page helpers are installed")

    # A long streamed answer: its pieces reach the page as events while the
    # replies below are in flight.
    pieces = [f"piece {i:04d} " for i in range(1500)] + ["STRESS-END."]
    stand_in.scripts.put(text_answer(pieces, delay=0.004))
    send_text(s, "Stream while the replies fly")
    wait_until(lambda: s.script("return window.__stressEvents.count > 0;"), 20)

    started = time.time()
    total_reads = 0
    for round_no, (size, count) in enumerate(ROUNDS):
        r = s.cmd("POST", "/execute/async", {"script": ROUND_SCRIPT, "args": [size, count, round_no]}, timeout=150)
        ok = isinstance(r, dict) and r.get("reads") == count and r.get("good") == count and not r.get("bad")
        check(ok, f"{count} replies of {size} bytes arrive whole, with the status and model queries between: {r}")
        total_reads += (r or {}).get("good", 0) if isinstance(r, dict) else 0
        if not ok:
            break
    elapsed = time.time() - started
    print(f"{total_reads} large replies checked in {elapsed:.1f} s")

    events = wait_until(lambda: (lambda e: e if "STRESS-END." in e["text"] else None)(
        s.script("return window.__stressEvents;")), 60)
    expected = "".join(pieces)
    check(events is not None and events["text"] == expected,
          f"every streamed piece reached the page, in order ({(events or {}).get('count')} events)")

    check(wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("is_streaming") is False, 30),
          "the streamed run has ended")

    # A reply that comes back after the page has sent nothing for longer than
    # the web engine keeps its script context alive (10 s): the page's own
    # calls are held back meanwhile, and the answer streams with a long pause.
    stand_in.scripts.put([(0, chunk({"role": "assistant"})), (0, chunk({"content": "before the pause "})),
                          (12, chunk({"content": "after the pause"})), (0, chunk({}, "stop")),
                          (0, "data: [DONE]\n\n")])
    quiet = """
        const done = arguments[arguments.length - 1];
        const handler = window.webkit.messageHandlers.ipc;
        const post = handler.postMessage.bind(handler);
        // The page's status poll and other calls wait until the answer is in.
        handler.postMessage = () => Promise.reject(new Error('held back by the test'));
        const t0 = Date.now();
        post({cmd: 'send_gui_message', args: {message: 'Answer slowly'}})
          .then(r => JSON.parse(r))
          .then(r => ({reply: r, seconds: (Date.now() - t0) / 1000}), e => ({error: String(e)}))
          .then(r => { delete handler.postMessage; done(r); });
    """
    r = s.cmd("POST", "/execute/async", {"script": quiet, "args": []}, timeout=150)
    check(isinstance(r, dict) and r.get("reply") == {"ok": True, "value": None} and r.get("seconds", 0) >= 11,
          f"a reply sent after 12 s of silence from the page arrives: {r}")
    r = s.cmd("POST", "/execute/async", {"script": ROUND_SCRIPT, "args": [500_000, 10, 99]}, timeout=150)
    check(isinstance(r, dict) and r.get("good") == 10 and not r.get("bad"),
          f"large replies still arrive after the silence: {r}")

    status = ok_value(s.invoke("get_status"))
    check(isinstance(status, dict) and status.get("model") == "stand-in-a",
          f"the program still answers get_status: {status}")
    check(s.script("return document.title;") == "Tarnel", "the page is still there")
    shot(s, "e2e-ipc-stress.png")
    s.quit_app()
    check(h.exit_status() == 0, "the program ends normally when asked to quit")


def main():
    run_with_stand_in(run_stress)


if __name__ == "__main__":
    main()
