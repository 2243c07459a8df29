"""What the window tests that chat share: a stand-in chat-completions server
on 127.0.0.1 that plays queued answers, the answers' pieces, a HOME whose
models point at it, and reading the chat as the page shows it."""

import glob
import http.server
import json
import os
import queue
import threading
import time

import harness
from harness import ok_value, type_into, wait_until

KEY_ENV = "TARNEL_E2E_STANDIN_KEY"


# --- the stand-in server ---------------------------------------------------------

def chunk(delta, finish=None):
    return "data: " + json.dumps({
        "id": "chatcmpl-e2e", "object": "chat.completion.chunk", "model": "stand-in-model",
        "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"


def text_answer(pieces, delay=0.0):
    events = [(0, chunk({"role": "assistant"}))]
    events += [(delay, chunk({"content": p})) for p in pieces]
    events += [(0, chunk({}, "stop")), (0, "data: [DONE]\n\n")]
    return events


def tool_answer(call_id, name, args):
    return [(0, chunk({"role": "assistant"})),
            (0, chunk({"tool_calls": [{"index": 0, "id": call_id, "type": "function",
                                       "function": {"name": name, "arguments": json.dumps(args)}}]})),
            (0, chunk({}, "tool_calls")), (0, "data: [DONE]\n\n")]


class StandIn:
    """Serves queued scripts of server-sent events, one per request. `answer_of`,
    when set, may answer a request from its body instead (a side request such
    as a compaction's, which then takes no script of the queue and leaves the
    times of the last queued answer as they were); None leaves it to the queue."""

    def __init__(self):
        self.scripts = queue.Queue()
        self.answer_of = None
        self.requests = []
        self.send_times = []
        self.event_times = []  # when each event of the last answer was sent
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace")
                outer.requests.append((self.path, dict(self.headers), body))
                side = outer.answer_of(body) if outer.answer_of else None
                try:
                    script = side or outer.scripts.get(timeout=30)
                except queue.Empty:
                    self.send_response(500)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if isinstance(script, dict):
                    # A plain answer with its own status: {"status": 401, "body": "..."}.
                    body = script["body"].encode("utf-8")
                    self.send_response(script["status"])
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(body)
                    self.close_connection = True
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                started = time.time()
                times = []
                if not side:
                    outer.event_times = times
                try:
                    for delay, text in script:
                        # An event holds the answer until the test sets it
                        # (the limit only bounds a hang).
                        if isinstance(delay, threading.Event):
                            delay.wait(120)
                        elif delay:
                            time.sleep(delay)
                        self.wfile.write(text.encode("utf-8"))
                        self.wfile.flush()
                        times.append(time.time())
                except (BrokenPipeError, ConnectionResetError):
                    pass
                if not side:
                    outer.send_times.append((started, time.time()))
                self.close_connection = True

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def model_entry(model_id, port):
    return {"id": model_id, "name": model_id.upper(), "base_url": f"http://127.0.0.1:{port}/v1",
            "api_key_env": KEY_ENV, "api_type": "openai-completions", "reasoning": False, "vision": False,
            "input": ["text"], "cost": {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0},
            "context_window": 64000, "max_tokens": 4096}


def prepare_home(h, stand_in):
    agent_dir = os.path.join(h.home, ".tarnel", "agent")
    os.makedirs(agent_dir, exist_ok=True)
    with open(os.path.join(agent_dir, "models.json"), "w") as f:
        json.dump({"providers": {"standin": {"models": [model_entry("stand-in-a", stand_in.port),
                                                        model_entry("stand-in-b", stand_in.port)]}}}, f)
    with open(os.path.join(agent_dir, "settings.json"), "w") as f:
        json.dump({"active_provider": "standin", "active_model": "stand-in-a",
                   "active_api_type": "openai-completions"}, f)
    return agent_dir


def page_state(s):
    return s.script("""
        const q = (sel) => [...document.querySelectorAll(sel)];
        return {
          assistants: q('[data-testid=message-assistant]').map(e => e.innerText),
          html: q('[data-testid=message-assistant] [data-testid=markdown-body]').map(e => e.innerHTML),
          users: q('[data-testid=message-user]').map(e => e.innerText),
          toolCalls: q('[data-testid=message-tool-call]').map(e => e.innerText),
          toolResults: q('[data-testid=message-tool-result]').map(e => e.innerText),
          streaming: !!document.querySelector('[data-testid=stop-button]'),
          cursor: !!document.querySelector('[data-testid=streaming-cursor]'),
          input: (document.getElementById('message-input') || {}).disabled,
        };
    """)


# Records, from here on, the largest payload the page got for each event.
LARGEST_EVENTS = """
    if (!window.__largest) {
      const dispatch = window.__TARNEL_EVENT__;
      window.__TARNEL_EVENT__ = (name, payload) => {
        const n = JSON.stringify(payload === undefined ? null : payload).length;
        if (!(window.__largest[name] >= n)) window.__largest[name] = n;
        return dispatch(name, payload);
      };
    }
    window.__largest = {};
    return true;"""


def largest_events(s):
    """The largest payload the page got for each event since LARGEST_EVENTS."""
    return s.script("return window.__largest || {};") or {}


def send_text(s, text):
    type_into(s, "#message-input", text)
    # While an answer streams, the queue button sends; otherwise the send button.
    s.script("""
        const b = document.querySelector('[data-testid=queue-button]') ||
                  document.querySelector('[data-testid=send-button]');
        b.click(); return true;""")


def session_file_messages(h):
    files = glob.glob(os.path.join(h.home, ".tarnel", "agent", "default", "sessions", "**", "*.jsonl"),
                      recursive=True)
    out = []
    for path in files:
        with open(path) as f:
            for line in f:
                try:
                    entry = json.loads(line)
                except ValueError:
                    continue
                text = json.dumps(entry)
                if '"message"' in text:
                    out.append(text)
    return files, out


def run_with_stand_in(run, done_text=None, add_args=None):
    """Reads the window tests' arguments (with a test's own, added by
    `add_args(parser)`), runs `run(harness, stand_in)` and exits 1 when a
    check failed; the program and the stand-in always end."""
    harness.parse_standard_args(add_args)
    os.environ[KEY_ENV] = "e2e-secret-key"
    stand_in = StandIn()
    try:
        harness.main(lambda h: run(h, stand_in), done_text=done_text)
    finally:
        stand_in.close()


def wait_idle(s, timeout=30):
    """The agent's status once it is ready and no answer streams (None after timeout)."""
    return wait_until(lambda: (lambda st: st if st.get("status") == "Ready" and not st.get("is_streaming") else None)(
        ok_value(s.invoke("get_status")) or {}), timeout)
