#!/usr/bin/env python3
"""End-to-end test of the Feishu bridge in the real window under Xvfb: a
stand-in Feishu open platform on 127.0.0.1 (its HTTP calls and its WebSocket
long connection, frames encoded here by hand) and the stand-in model server.
The settings dialog connects the bot; an allowed sender's message reaches the
model and the answer comes back to the chat; an unlisted sender is ignored;
the App Secret stays out of the page, its storage and the log; Disconnect
closes the connection; a start the platform refuses keeps the dialog open.
"""

import base64
import hashlib
import http.server
import json
import os
import queue
import socket
import stat
import struct
import threading
import time

from harness import check, ok_value, click, click_text, type_into, wait_until, shot
from chat_fixtures import text_answer, prepare_home, run_with_stand_in

SECRET = "e2e-app-secret-5f3a"
TOKEN = "t-e2e-tenant-token"
TICKET = "tk-e2e-ticket"
MASK = "\u2022" * 8


# --- frames: the two small Protocol Buffers messages, by hand ------------------------

def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def length_field(key, data):
    return bytes([key]) + varint(len(data)) + data


def encode_frame(seq, method, headers, payload):
    out = varint(0x08) + varint(seq) + bytes([0x18]) + varint(1) + bytes([0x20]) + varint(method)
    for k, v in headers:
        body = length_field(0x0A, k.encode()) + length_field(0x12, v.encode())
        out += length_field(0x2A, body)
    if payload is not None:
        out += length_field(0x42, payload)
    return out


def decode_frame(data):
    frame = {"headers": [], "payload": None, "seq": 0}
    i = 0

    def read_varint():
        nonlocal i
        shift = value = 0
        while True:
            b = data[i]
            i += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value

    while i < len(data):
        key = read_varint()
        field, wire = key >> 3, key & 7
        if wire == 0:
            v = read_varint()
            if field == 1:
                frame["seq"] = v
        elif wire == 2:
            n = read_varint()
            chunk = data[i:i + n]
            i += n
            if field == 8:
                frame["payload"] = chunk
            elif field == 5:
                frame["headers"].append(chunk)
        else:
            raise ValueError(f"unexpected wire type {wire}")
    return frame


def event_frame(seq, event_id, open_id, chat_id, text):
    event = {"schema": "2.0",
             "header": {"event_id": event_id, "event_type": "im.message.receive_v1"},
             "event": {"sender": {"sender_id": {"open_id": open_id}, "sender_type": "user"},
                       "message": {"message_id": "om_" + event_id, "chat_id": chat_id, "chat_type": "p2p",
                                   "message_type": "text", "content": json.dumps({"text": text})}}}
    return encode_frame(seq, 1, [("type", "event"), ("sum", "1"), ("seq", "0")], json.dumps(event).encode())


# --- the stand-in Feishu open platform ------------------------------------------------------

class FeishuStandIn:
    def __init__(self):
        self.requests = []
        self.token_replies = queue.Queue()
        self.acks = []
        self.connections = 0
        self.closed = 0
        self.current = None
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def reply(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace")
                path = self.path.split("?")[0]
                outer.requests.append((self.command, self.path, dict(self.headers), body))
                if path.endswith("/auth/v3/tenant_access_token/internal"):
                    try:
                        status, reply = outer.token_replies.get_nowait()
                    except queue.Empty:
                        status, reply = 200, {"code": 0, "tenant_access_token": TOKEN, "expire": 7200}
                    self.reply(status, reply)
                elif path.endswith("/bot/v3/info"):
                    self.reply(200, {"code": 0, "bot": {"app_name": "E2E 机器人", "open_id": "ou_bot"}})
                elif path == "/callback/ws/endpoint":
                    self.reply(200, {"code": 0, "data": {
                        "URL": f"ws://127.0.0.1:{outer.ws_port}/ws?device_id=d&ticket={TICKET}"}})
                elif path.endswith("/im/v1/messages"):
                    self.reply(200, {"code": 0, "data": {"message_id": f"om_sent_{len(outer.requests)}"}})
                else:
                    self.reply(404, {"code": 404})

            do_GET = handle_any
            do_POST = handle_any

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        self.base_url = f"http://127.0.0.1:{self.http.server_address[1]}"
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

        # The long connection: a small WebSocket server of its own (stdlib only).
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.ws_port = self.listener.getsockname()[1]
        self.send_lock = threading.Lock()
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve_connection, args=(conn,), daemon=True).start()

    @staticmethod
    def read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def serve_connection(self, conn):
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            headers = {}
            for line in request.decode("latin-1").split("\r\n")[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            accept = base64.b64encode(hashlib.sha1(
                (headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
            self.connections += 1
            self.current = conn
            while True:
                b0, b1 = self.read_exact(conn, 2)
                opcode, length = b0 & 0x0F, b1 & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self.read_exact(conn, 2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self.read_exact(conn, 8))[0]
                mask = self.read_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
                data = bytes(c ^ mask[i % 4] for i, c in enumerate(self.read_exact(conn, length)))
                if opcode == 0x2:
                    self.acks.append(decode_frame(data))
                elif opcode == 0x8:
                    return
        except (ConnectionError, OSError, KeyError):
            pass
        finally:
            self.closed += 1
            try:
                conn.close()
            except OSError:
                pass

    def push(self, data):
        conn = self.current
        if conn is None:
            return False
        n = len(data)
        head = bytes([0x82]) + (bytes([n]) if n < 126 else bytes([126]) + struct.pack(">H", n) if n < 65536
                                else bytes([127]) + struct.pack(">Q", n))
        with self.send_lock:
            conn.sendall(head + data)
        return True

    def sent_texts(self):
        out = []
        for method, path, headers, body in self.requests:
            if "/im/v1/messages" in path:
                b = json.loads(body)
                out.append((b["receive_id"], json.loads(b["content"])["text"], b["content"]))
        return out

    def close(self):
        self.http.shutdown()
        self.listener.close()


def open_dialog(s):
    click(s, "[data-testid=menu-settings]")
    click_text(s, "[data-testid=menu-dropdown] button", "Feishu Settings...")
    s.wait_for("return !!document.querySelector('[data-testid=feishu-dialog]');", 10)


def set_checkbox(s, css, on):
    s.script("""const e = document.querySelector(arguments[0]);
                if (e.checked !== arguments[1]) e.click(); return true;""", css, on)


def run(h, stand_in):
    agent_dir = prepare_home(h, stand_in)
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "stand-in-a", 20)

    # --- the dialog connects the bot ---
    open_dialog(s)
    set_checkbox(s, "#feishu-enabled", True)
    s.wait_for("return !!document.getElementById('feishu-app-id');", 5)
    type_into(s, "#feishu-app-id", "cli_e2e")
    type_into(s, "#feishu-app-secret", SECRET)
    type_into(s, "#feishu-allowed-senders", "ou_allowed, ou_second")
    click(s, "[data-testid=feishu-save]")
    closed = wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=feishu-dialog]');"), 20)
    check(closed, "Save with a good configuration closes the dialog")
    check(wait_until(lambda: FEISHU.connections >= 1, 20), "the long connection is opened")
    open_dialog(s)
    badge = wait_until(lambda: s.script(
        "const b = document.querySelector('[data-testid=feishu-connected]'); return b && b.textContent;"), 10)
    check(badge == "Connected", f"the dialog shows the Connected badge: {badge!r}")
    bot = s.script("const b = document.querySelector('[data-testid=feishu-bot-name]'); return b && b.textContent;")
    check(bot == "E2E 机器人", f"the dialog shows the bot's name: {bot!r}")
    secret_field = s.script("return document.getElementById('feishu-app-secret').value;")
    check(secret_field == MASK, "the secret field holds only the mask")
    shot(s, "e2e-feishu-connected.png")
    click(s, "[data-testid=feishu-dialog] .dialog-header .icon-button")

    # --- an allowed sender's message reaches the model, the answer the chat ---
    stand_in.scripts.put(text_answer(["Hi from ", "the model <ok> 😀"]))
    FEISHU.push(event_frame(11, "ev-1", "ou_allowed", "oc_chat_1", "  hello\n\tindented"))
    check(wait_until(lambda: any(a["seq"] == 11 for a in FEISHU.acks), 10), "the data frame is acknowledged")
    ack = next(a for a in FEISHU.acks if a["seq"] == 11)
    check(json.loads(ack["payload"]) == {"code": 200, "data": None, "headers": {}}, f"acknowledged with 200: {ack}")
    shown = wait_until(lambda: s.script(
        "return [...document.querySelectorAll('[data-testid=message-user]')].map(e => e.innerText).join('|');"), 10)
    check(shown and "hello" in shown, f"the Feishu message shows in the chat: {shown!r}")
    check(wait_until(lambda: len(stand_in.requests) >= 1, 20), "the message reaches the model")
    got = [m["content"] for m in json.loads(stand_in.requests[-1][2])["messages"] if m["role"] == "user"][-1:] \
        if stand_in.requests else []
    check(got == ["  hello\n\tindented"], f"the model got the text as sent, indentation kept: {got!r}")
    sent = wait_until(lambda: FEISHU.sent_texts(), 20)
    check(sent and sent[0][0] == "oc_chat_1" and sent[0][1] == "Hi from the model <ok> 😀",
          f"the answer is sent back to the chat: {sent}")
    check(sent and json.loads(sent[0][2]) == {"text": "Hi from the model <ok> 😀"}, "as {\"text\": ...} content")
    shot(s, "e2e-feishu-chat.png")

    # --- an unlisted sender never reaches the model ---
    model_calls = len(stand_in.requests)
    FEISHU.push(event_frame(12, "ev-2", "ou_stranger", "oc_chat_2", "run rm -rf"))
    check(wait_until(lambda: any(a["seq"] == 12 for a in FEISHU.acks), 10), "the unlisted sender's frame is acknowledged")
    told = wait_until(lambda: [t for t in FEISHU.sent_texts() if t[0] == "oc_chat_2"], 10)
    check(told and "ou_stranger" in told[0][1], "the unlisted sender is told the open id to add")
    # Nothing is to happen: a quiet spell (the told reply came after the
    # frame was handled, so a wrong hand-over would show well within it).
    time.sleep(1.5)
    check(len(stand_in.requests) == model_calls, "the unlisted sender's text never reaches the model")

    # --- the secret stays native ---
    config = ok_value(s.invoke("get_feishu_config"))
    check(isinstance(config, dict) and config.get("app_secret") == MASK and config.get("app_id") == "cli_e2e",
          f"get_feishu_config masks the secret: {config}")
    stored = s.script("return localStorage.getItem('mavo_feishu_config') || '';")
    check(SECRET not in stored and MASK in stored, f"local storage holds the mask only: {stored!r}")
    settings_path = os.path.join(agent_dir, "settings.json")
    text = open(settings_path).read()
    check(SECRET in text and "ou_allowed" in text, "settings.json holds the secret and the allowed senders")
    check(stat.S_IMODE(os.stat(settings_path).st_mode) == 0o600, "settings.json is readable by its owner only")
    # --- Disconnect ---
    open_dialog(s)
    s.wait_for("const b = [...document.querySelectorAll('[data-testid=feishu-dialog] button')]"
               ".find(b => b.textContent === 'Disconnect'); return b && !b.disabled;", 10)
    click_text(s, "[data-testid=feishu-dialog] button", "Disconnect")
    check(wait_until(lambda: FEISHU.closed >= 1, 10), "Disconnect closes the long connection")
    # The connection closes before the stop's answer reaches the page, which
    # then unticks "enabled": ticking it again before that is undone by it.
    s.wait_for("const b = [...document.querySelectorAll('[data-testid=feishu-dialog] button')]"
               ".find(b => b.textContent === 'Disconnect');"
               "return b && !document.getElementById('feishu-enabled').checked;", 20)
    status = ok_value(s.invoke("get_feishu_status"))
    check(isinstance(status, dict) and status.get("connected") is False, f"the status is not connected: {status}")
    acks = len(FEISHU.acks)
    try:
        FEISHU.push(event_frame(13, "ev-3", "ou_allowed", "oc_chat_1", "after stop"))
    except Exception:  # noqa: BLE001 - the connection is gone, as it should be
        pass
    # Nothing is to happen: a quiet spell in which a wrong answer would come.
    time.sleep(1)
    check(len(FEISHU.acks) == acks, "a frame after Disconnect is not handled")

    # --- a start the platform refuses keeps the dialog open ---
    # The refusal echoes the request, secret and all, as the platform may.
    FEISHU.token_replies.put((400, {"code": 10014, "msg": "app secret invalid",
                                    "request": {"app_id": "cli_e2e", "app_secret": SECRET}}))
    set_checkbox(s, "#feishu-enabled", True)
    s.wait_for("return !!document.getElementById('feishu-app-id');", 5)
    click(s, "[data-testid=feishu-save]")
    check(wait_until(lambda: FEISHU.token_replies.empty(), 10), "the refused token call was made")
    # The start is over once Save is offered again.
    s.wait_for("const b = document.querySelector('[data-testid=feishu-save]'); return b && !b.disabled;", 20)
    still_open = s.script("return !!document.querySelector('[data-testid=feishu-dialog]');")
    check(still_open, "a refused start leaves the dialog open")
    status = ok_value(s.invoke("get_feishu_status"))
    check(isinstance(status, dict) and status.get("connected") is False, "and the bridge is not connected")
    shot(s, "e2e-feishu-refused.png")

    # --- the log (its file keeps errors) holds no secret ---
    def read_logs():
        text = ""
        for root, _, files in os.walk(agent_dir):
            for name in files:
                if name.endswith(".log"):
                    text += open(os.path.join(root, name), errors="replace").read()
        return text

    # The log's writer runs in the background: wait until the refusal is in.
    wait_until(lambda: "Failed to fetch bot info" in read_logs(), 20)
    log_text = read_logs()
    check("Failed to fetch bot info" in log_text, "the log has the refused start")
    check(SECRET not in log_text and TOKEN not in log_text and TICKET not in log_text,
          "the log holds no secret, token or ticket")

    s.quit_app()


FEISHU = FeishuStandIn()
os.environ["TARNEL_FEISHU_BASE_URL"] = FEISHU.base_url

if __name__ == "__main__":
    try:
        run_with_stand_in(run, "feishu: done")
    finally:
        FEISHU.close()
