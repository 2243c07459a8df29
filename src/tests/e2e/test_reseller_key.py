#!/usr/bin/env python3
"""End-to-end test of models the user pointed at another server, in the real
window under Xvfb: with the user's own provider variables set (ANTHROPIC,
DEEPSEEK, DASHSCOPE, MINIMAX) and custom models of those API types whose own
variable is unset (and a built-in Qwen model moved to another address), the model list marks it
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


# Custom models of each API type whose own variable is unset, each type's own
# variable holding the user's key; and a built-in Qwen model whose base URL was
# edited to another address, with only DASHSCOPE_API_KEY set.
CASES = [("Reseller Relay", "relay-1", "anthropic-messages", VARIABLE),
         ("Reseller DeepSeek", "relay-ds", "deepseek", VARIABLE),
         ("Reseller Qwen", "relay-qw", "qwen", VARIABLE),
         ("Reseller MiniMax", "relay-mm", "minimax", VARIABLE),
         ("Reseller Lower", "relay-lc", "anthropic-messages", VARIABLE.lower()),
         ("Qwen 3 128B", "qwen3-128b", "qwen", "QWEN_API_KEY")]
PROVIDER_KEYS = {"ANTHROPIC_API_KEY": USERS_OWN_KEY, "DEEPSEEK_API_KEY": USERS_OWN_KEY + "-ds",
                 "DASHSCOPE_API_KEY": USERS_OWN_KEY + "-dash", "MINIMAX_API_KEY": USERS_OWN_KEY + "-mm"}


def run_tests(h, stand_in):
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    models_file = os.path.join(h.home, ".tarnel", "agent", "models.json")
    stored = wait_until(lambda: load_json(models_file), 30)
    check(stored, "the first start wrote the built-in models")
    address = f"http://127.0.0.1:{stand_in.port}"
    stored["providers"]["reseller"] = {"user_agent": None, "models": [{
        "id": model_id, "name": name, "base_url": address, "api_key_env": variable, "api_type": api_type,
        "reasoning": False, "vision": False, "input": ["text"],
        "cost": {"input": 0, "output": 0, "cache_read": 0, "cache_write": 0},
        "context_window": 100000, "max_tokens": 1000} for name, model_id, api_type, variable in CASES
        if model_id.startswith("relay-")]}
    for m in stored["providers"]["qwen"]["models"]:
        m["base_url"] = address + "/v1"
    with open(models_file, "w") as f:
        json.dump(stored, f)

    for name, model_id, _api_type, variable in CASES:
        rows = open_model_list(s) or []
        mark = next((r["mark"] for r in rows if r["name"] == name), None)
        check(mark and variable in mark, f"{name} is marked as having no key, naming {variable}: {mark!r}")
        clicked = s.script("""
            const r = [...document.querySelectorAll('[data-testid=model-row]')]
              .find(e => e.querySelector('strong').textContent === arguments[0]);
            if (!r) return false; r.click(); return true;""", name)
        check(clicked, f"the list has {name}")
        check(wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("model") == model_id, 20),
              f"{name} is the model")
        s.wait_for("return !document.querySelector('[data-testid=model-selector]');", 10)
        before = len(hints(s) or [])
        send_text(s, "hello")
        shown = wait_until(lambda: (lambda n: n if len(n) > before else None)(hints(s) or []), 30)
        note = shown[-1] if shown else ""
        others = [k for k in PROVIDER_KEYS if k in note]
        check(variable in note and not others and "Settings" in note,
              f"with {name} the note names the model's own variable, not a provider's: {note!r}")
        wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("is_streaming") is False, 60)
        s.wait_for("""
            const chip = document.querySelector('[data-testid=status-agent]');
            return !!chip && !chip.classList.contains('tone-accent');""", 30)
    shot(s, "e2e-reseller-key-note.png")
    check(not stand_in.requests,
          f"the stand-in received no request: {[(r[1].get('x-api-key'), r[1].get('Authorization')) for r in stand_in.requests]}")
    # Nor is any of the user's keys anywhere the program writes (its log included).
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
    os.environ.update(PROVIDER_KEYS)
    for name in (VARIABLE, VARIABLE.lower(), "QWEN_API_KEY", "OPENAI_API_KEY"):
        os.environ.pop(name, None)
    stand_in = StandIn()
    try:
        harness.main(lambda h: run_tests(h, stand_in), done_text="a reseller's model without its key end to end: all checks passed")
    finally:
        stand_in.close()


if __name__ == "__main__":
    main()
