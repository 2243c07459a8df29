#include "src/browser/scripts.hpp"

#include "src/platform/browser_view.hpp"
#include "src/platform/ipc.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace mavo_agent_lib::browser {

std::string json_quote(std::string_view text) {
    std::string out;
    platform::append_page_json_string(out, text);
    return out;
}

// The page-side call object lives in the isolated world only; every result
// travels as messages of that world, in chunks of 800 UTF-16 units (a pair
// is never split), a batch of them in each turn (a turn per chunk would take
// a large text many seconds: timers are clamped). The chunks are cut by
// index: a list of every character first took a 2M-character title longer
// than a read waits on a busy machine. No navigation is involved, so a click that
// starts one keeps it. A lone UTF-16 half (a page's text cut in a pair) is
// sent as U+FFFD: the message would not be readable otherwise.
std::string wrap_script(std::string_view request_id, std::string_view script) {
    return fmt::format(R"JS(
        (function() {{
            const __mavoRequestId = {0};
            const __mavoSend = function(args) {{
                const raw = args && args.text != null ? String(args.text) : '';
                const value = typeof raw.toWellFormed === 'function' ? raw.toWellFormed()
                    : raw.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
                const id = args && args.requestId ? String(args.requestId) : __mavoRequestId;
                const pieces = [];
                for (let at = 0; at < value.length || pieces.length === 0;) {{
                    let end = Math.min(value.length, at + 800);
                    const last = value.charCodeAt(end - 1);
                    if (end < value.length && last >= 0xd800 && last <= 0xdbff) end--;
                    pieces.push(value.slice(at, end));
                    at = end;
                }}
                const total = pieces.length;
                const handler = window.webkit.messageHandlers.{1};
                let seq = 0;
                const next = function() {{
                    for (let n = 0; n < 64 && seq < total; n++, seq++)
                        handler.postMessage({{ requestId: id, seq: seq, total: total, text: pieces[seq] }});
                    if (seq < total) setTimeout(next, 0);
                }};
                next();
                return Promise.resolve();
            }};
            if (!window.__TARNEL_IPC__) window.__TARNEL_IPC__ = {{}};
            window.__TARNEL_IPC__.invoke = function(cmd, args) {{
                if (cmd === 'browser_text_result') return __mavoSend(args);
                return Promise.reject(new Error('The command call is not available in this page: ' + cmd));
            }};
            {2}
        }})();
        )JS",
                       json_quote(request_id), platform::kBrowserResultHandler, script);
}

std::string page_object_guard() {
    return fmt::format("if (!window.MAVO_BROWSER) throw new Error({});", json_quote(kNoPageText));
}

std::string action_script(std::string_view action, std::string_view expression) {
    return fmt::format(R"JS(
        try {{
            {2}
            {1};
            const state = (window.MAVO_BROWSER && typeof window.MAVO_BROWSER.state === 'function')
                ? window.MAVO_BROWSER.state()
                : {{ url: window.location.href, title: document.title, readyState: document.readyState }};
            window.__TARNEL_IPC__.invoke('browser_text_result', {{ requestId: __mavoRequestId, text: JSON.stringify({{
                ok: true, action: {0}, message: 'ok', url: state.url, title: state.title, readyState: state.readyState }}) }});
        }} catch (e) {{
            window.__TARNEL_IPC__.invoke('browser_text_result', {{ requestId: __mavoRequestId, text: JSON.stringify({{
                ok: false, action: {0}, message: e && e.message ? e.message : String(e),
                url: window.location.href, title: document.title, readyState: document.readyState }}) }});
        }}
        )JS",
                       json_quote(action), expression, page_object_guard());
}

std::string text_script(std::string_view statements, std::string_view report) {
    return fmt::format(R"JS(
        try {{
            {0}
            window.__TARNEL_IPC__.invoke('browser_text_result', {{ requestId: __mavoRequestId, text: String({1}) }});
        }} catch (e) {{
            window.__TARNEL_IPC__.invoke('browser_text_result', {{ requestId: __mavoRequestId,
                text: 'ERROR: ' + (e && e.message ? e.message : String(e)) }});
        }}
        )JS",
                       statements, report);
}

}  // namespace mavo_agent_lib::browser
