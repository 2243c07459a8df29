#!/usr/bin/env python3
"""End-to-end test of a first run with no provider key set, in the real
window under Xvfb. On a fresh HOME the model list marks every built-in
model's key as missing and names the variable it waits for; a message sent
with such a model fails before anything is sent, with the note that names
its variable and Settings, and the stand-in model server, where the
built-in models are pointed, receives no request."""

import json
import os

import harness
from harness import check, ok_value, click, click_text, wait_until, shot, load_json
from chat_fixtures import StandIn, send_text

# The variables the built-in models name; none may reach the program.
PROVIDER_KEYS = ("DEEPSEEK_API_KEY", "ANTHROPIC_API_KEY", "QWEN_API_KEY", "DASHSCOPE_API_KEY",
                 "MINIMAX_API_KEY", "OPENAI_API_KEY")


def open_model_list(s):
    if not s.script("return !!document.querySelector('[data-testid=model-selector]');"):
        click(s, "[data-testid=menu-settings]")
        click_text(s, "[data-testid=menu-dropdown] button", "Select Model...")
    return wait_until(lambda: s.script("""
        const rows = [...document.querySelectorAll('[data-testid=model-row]')];
        return rows.length ? rows.map(r => {
          const mark = r.querySelector('[data-testid=key-missing]');
          return {name: r.querySelector('strong').textContent, mark: mark ? mark.title : null};
        }) : null;"""), 20)


def hints(s):
    return s.script("return [...document.querySelectorAll('[data-testid=message-key-hint]')].map(e => e.innerText);")


def run_tests(h, stand_in):
    s = h.start()
    s.wait_for("return !!document.getElementById('message-input');", 60)
    models_file = os.path.join(h.home, ".tarnel", "agent", "models.json")
    check(wait_until(lambda: load_json(models_file), 30), "the first start wrote the built-in models")

    # What the model list is given: each built-in model's variable by name,
    # marked missing.
    config = ok_value(s.invoke("get_models_config"))
    builtin = {}
    for provider, p in (config.get("providers") or {}).items() if isinstance(config, dict) else []:
        for m in p.get("models") or []:
            builtin[(provider, m["id"])] = m
    check(len(builtin) >= 5, f"the built-in models are listed: {sorted(builtin)}")
    wrong = {k: (m.get("api_key_env"), m.get("api_key_missing")) for k, m in builtin.items()
             if m.get("api_key_env") not in PROVIDER_KEYS or m.get("api_key_missing") is not True}
    check(not wrong, f"every built-in model shows its variable's name and is marked missing: {wrong}")

    # The built-in models are pointed at the stand-in, so that a request,
    # should one go out, reaches nothing but it.
    stored = load_json(models_file)
    for p in stored["providers"].values():
        for m in p["models"]:
            m["base_url"] = f"http://127.0.0.1:{stand_in.port}/v1"
    with open(models_file, "w") as f:
        json.dump(stored, f)

    # The window: the mark on every row, naming the variable.
    rows = open_model_list(s) or []
    shot(s, "e2e-first-run-model-list.png")
    unmarked = [r["name"] for r in rows if not r["mark"]]
    check(rows and not unmarked, f"every row of the model list is marked: {unmarked} of {len(rows)}")
    for name, variable in (("GPT-4o", "OPENAI_API_KEY"), ("DeepSeek Chat", "DEEPSEEK_API_KEY")):
        mark = next((r["mark"] for r in rows if r["name"] == name), None)
        check(mark and variable in mark, f"the mark of {name} names {variable}: {mark!r}")

    # One model of each provider: chosen in the list, "hello" fails at once
    # with the note, and nothing is sent.
    chosen = [("DeepSeek Chat", "deepseek-chat", "DEEPSEEK_API_KEY"), ("GPT-4o", "gpt-4o", "OPENAI_API_KEY"),
              ("Claude Sonnet 4", "claude-sonnet-4-20250514", "ANTHROPIC_API_KEY"),
              ("Qwen 3 128B", "qwen3-128b", "QWEN_API_KEY"), ("MiniMax ABAB 6.5S", "abab6.5s-chat", "MINIMAX_API_KEY")]
    for name, model_id, variable in chosen:
        open_model_list(s)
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
        check(variable in note and "Settings" in note,
              f"with {name} the send fails with the note naming {variable} and Settings: {note!r}")
        # The next model is chosen once this run has ended, however it ended,
        # and the page has heard so: until the status bar leaves Active, the
        # list answers a choice with "Agent is busy".
        wait_until(lambda: (ok_value(s.invoke("get_status")) or {}).get("is_streaming") is False, 60)
        s.wait_for("""
            const chip = document.querySelector('[data-testid=status-agent]');
            return !!chip && !chip.classList.contains('tone-accent');""", 30)
    shot(s, "e2e-first-run-note.png")
    check(not stand_in.requests,
          f"the stand-in model received no request: {[r[1].get('Authorization') for r in stand_in.requests]}")
    s.quit_app()


def main():
    harness.parse_standard_args()
    for name in PROVIDER_KEYS:
        os.environ.pop(name, None)
    stand_in = StandIn()
    try:
        harness.main(lambda h: run_tests(h, stand_in), done_text="first run without a key end to end: all checks passed")
    finally:
        stand_in.close()


if __name__ == "__main__":
    main()
