#!/usr/bin/env python3
"""End-to-end test of a model the user pointed at another server, in the real
window under Xvfb: with the user's own ANTHROPIC_API_KEY set and a custom
Anthropic-type model whose own variable is unset, the model list marks it
"No API key", a message sent with it fails before anything is sent with a
note naming the model's own variable, and the stand-in server at the model's
address receives no request (the provider's own variable goes to the
provider's own service only)."""

import json
import os

import harness
from harness import check, ok_value, wait_until, shot, load_json
from chat_fixtures import StandIn, send_text
from test_first_run_key import open_model_list, hints

USERS_OWN_KEY = "sk-ant-USERS-OWN-1357"
VARIABLE = "TARNEL_E2E_RESELLER_KEY"


def run_tests(h, stand_in):
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    models_file = os.path.join(h.home, ".tarnel", "agent", "models.json")
    stored = wait_until(lambda: load_json(models_file), 30)
    check(stored, "the first start wrote the built-in models")
    stored["providers"]["reseller"] = {"user_agent": None, "models": [{
        "id": "relay-1", "name": "Reseller Relay", "base_url": f"http://127.0.0.1:{stand_in.port}",
        "api_key_env": VARIABLE, "api_type": "anthropic-messages", "reasoning": False, "vision": False,
        "input": ["text"], "cost": {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0},
        "context_window": 100000, "max_tokens": 1000}]}
    with open(models_file, "w") as f:
        json.dump(stored, f)

    rows = open_model_list(s) or []
    mark = next((r["mark"] for r in rows if r["name"] == "Reseller Relay"), None)
    check(mark and VARIABLE in mark, f"the model is marked as having no key, naming {VARIABLE}: {mark!r}")
    clicked = s.script("""
        const r = [...document.querySelectorAll('[data-testid=model-row]')]
          .find(e => e.querySelector('strong').textContent === 'Reseller Relay');
        if (!r) return false; r.click(); return true;""")
    check(clicked, "the list has the reseller's model")
    check(wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == "relay-1", 20),
          "the reseller's model is the model")
    s.wait_for("return !document.querySelector('[data-testid=model-selector]');", 10)

    send_text(s, "hello")
    shown = wait_until(lambda: hints(s) or None, 30)
    note = shown[-1] if shown else ""
    shot(s, "e2e-reseller-key-note.png")
    check(VARIABLE in note and "ANTHROPIC_API_KEY" not in note and "Settings" in note,
          f"the note names the model's own variable, not the provider's: {note!r}")
    wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("is_streaming") is False, 60)
    check(not stand_in.requests,
          f"the stand-in received no request: {[r[1].get('x-api-key') for r in stand_in.requests]}")
    # Nor is the user's key anywhere the program writes.
    leaked = []
    for root, _dirs, files in os.walk(os.path.join(h.home, ".tarnel")):
        for name in files:
            path = os.path.join(root, name)
            try:
                with open(path, "rb") as f:
                    if USERS_OWN_KEY.encode() in f.read():
                        leaked.append(path)
            except OSError:
                pass
    check(not leaked, f"the user's key is in no file the program wrote: {leaked}")
    s.quit_app()


def main():
    harness.parse_standard_args()
    os.environ["ANTHROPIC_API_KEY"] = USERS_OWN_KEY
    os.environ.pop(VARIABLE, None)
    stand_in = StandIn()
    try:
        harness.main(lambda h: run_tests(h, stand_in), done_text="a reseller's model without its key end to end: all checks passed")
    finally:
        stand_in.close()


if __name__ == "__main__":
    main()
