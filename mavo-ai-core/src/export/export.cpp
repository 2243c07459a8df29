/*
 * Turns agent messages into flat export rows and builds one HTML page from a header and such rows.
 * message_to_export makes the rows for a single message, and build_session_export writes header
 * and rows as JSON constants into a script that draws the page in the browser. The fixed page text
 * is cut into three pieces whose ends fit the inserted values, so they must be joined in one
 * order. Text is made fit for its place on the way in: marked direction controls, HTML escapes for
 * the title and script escapes for the JSON.
 */
#include "mavo_ai_core/export/export.hpp"

#include <fmt/format.h>

#include "mavo_base/text/html.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_base/time/time.hpp"

namespace mavo_ai_core::session_export {
namespace {

namespace am = mavo_ai_agent;
using mavo_ai_llm::ContentBlock;
using mavo_base::json::append_quoted;

// Null for an absent value and "" for an empty one; the page's script treats the two alike.
void put_opt(std::string& out, const std::optional<std::string>& s) {
    if (s) append_quoted(out, *s);
    else out += "null";
}

// The script hands a row's text to new Date, so it has to stay in a form that browsers parse.
std::string time_text(mavo_base::time::UtcTime t) {
    return mavo_base::time::format_rfc3339(t, mavo_base::time::UtcMark::PlusZero);
}

// Blocks that are not text are skipped without leaving an empty line: "a", an image and "b" give
// "a" and "b" on two lines. A flag marks the first text, because testing the result for emptiness
// would lose the line break after an empty first text.
std::string joined_texts(const std::vector<ContentBlock>& blocks) {
    std::string out;
    bool first = true;
    for (const auto& b : blocks) {
        auto t = b.get_if<ContentBlock::Text>();
        if (!t) continue;
        if (!first) out += '\n';
        out += t->text;
        first = false;
    }
    return out;
}

std::string json_quoted(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

// An image shows only its MIME type, not its data. A tool call is what remains after the three
// tests and is used without a test of its own, so a new kind of block needs its case above that
// line.
std::string block_debug(const ContentBlock& b) {
    if (auto t = b.get_if<ContentBlock::Text>()) return "Text(" + json_quoted(t->text) + ")";
    if (auto th = b.get_if<ContentBlock::Thinking>()) return "Thinking(" + json_quoted(th->thinking) + ")";
    if (auto im = b.get_if<ContentBlock::Image>()) return "Image(" + json_quoted(im->mime_type) + ")";
    auto c = b.get_if<ContentBlock::ToolCall>();
    return "ToolCall(" + json_quoted(c->id) + ", " + json_quoted(c->name) + ", " + c->arguments.dump() + ")";
}

// A plain string gives String("hi"), and a list gives Blocks([Text("a"), Image("image/png")]).
std::string content_debug(const am::CustomMessageContent& c) {
    if (auto s = std::get_if<std::string>(&c)) return "String(" + json_quoted(*s) + ")";
    const auto& blocks = std::get<std::vector<ContentBlock>>(c);
    std::string out = "Blocks([";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i) out += ", ";
        out += block_debug(blocks[i]);
    }
    return out + "])";
}

// If the indented form throws, the arguments are still exported in compact form on one line.
std::string pretty_args(const mavo_base::json::Value& v) {
    try {
        return mavo_base::json::to_text_pretty(v);
    } catch (...) {
        return v.dump();
    }
}

// Leaves the two tool fields unset; only the tool_call rows fill them in afterwards.
SessionExportMessage row(std::string role, std::string content, mavo_base::time::UtcTime t) {
    return SessionExportMessage{std::move(role), std::move(content), time_text(t), std::nullopt, std::nullopt};
}

// A "<" inside the JSON can only stand in a string; its escape reads back
// as the same character but cannot start "</script>" or "<!--".
std::string script_safe(std::string json) {
    std::string out;
    // A lower bound, since each "<" grows from one character to six.
    out.reserve(json.size());
    for (char c : json) {
        if (c == '<') out += "\\u003c";
        else out += c;
    }
    return out;
}

using mavo_base::text::html_escape;

// Ends inside the title element, so the escaped title must come directly after it.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Session Export - )";

// Starts by closing the title and ends in the middle of a script statement, so the header's JSON
// must follow as the value of session.
constexpr std::string_view kStyleAndBody = R"(</title>
<style>
:root {
  --bg-primary: #1a1a2e;
  --bg-user: #0f3460;
  --bg-assistant: #1a1a2e;
  --bg-tool: #1e3a5f;
  --bg-compaction: #2d2d44;
  --text-primary: #e4e4e7;
  --text-secondary: #a1a1aa;
  --accent: #06b6d4;
  --border: #27272a;
}
* { margin: 0; padding: 0; box-sizing: border-box; }
body {
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  font-size: 14px; line-height: 1.6;
  background: var(--bg-primary); color: var(--text-primary);
}
.container { max-width: 900px; margin: 0 auto; padding: 20px; }
.header { padding: 20px; border-bottom: 1px solid var(--border); margin-bottom: 20px; }
.header h1 { font-size: 24px; margin-bottom: 8px; }
.meta { font-size: 12px; color: var(--text-secondary); }
#messages { display: flex; flex-direction: column; gap: 16px; }
.message { padding: 16px; border-radius: 8px; }
.message.user { background: var(--bg-user); }
.message.assistant { background: var(--bg-assistant); border: 1px solid var(--border); }
.message.tool_result { background: var(--bg-tool); font-family: "Courier New", monospace; font-size: 12px; }
.message.tool_call { background: var(--bg-tool); font-family: "Courier New", monospace; font-size: 12px;
  border-left: 3px solid #fbbf24; }
.message.compaction, .message.branch_summary { background: var(--bg-compaction);
  border-left: 3px solid var(--accent); font-size: 12px; }
.role { font-weight: 600; text-transform: uppercase; font-size: 11px; letter-spacing: 0.5px; margin-bottom: 8px; }
.message.user .role { color: #60a5fa; }
.message.assistant .role { color: #34d399; }
.message.tool_result .role, .message.tool_call .role { color: #fbbf24; }
.message.compaction .role, .message.branch_summary .role { color: var(--accent); }
.timestamp { font-size: 11px; color: var(--text-secondary); margin-bottom: 8px; }
.content { white-space: pre-wrap; word-wrap: break-word; overflow-wrap: break-word; }
</style>
</head>
<body>
<div class="container">
<div class="header">
<h1>Session Export</h1>
<div class="meta">Session ID: <code id="session-id"></code> | Messages: <code id="message-count"></code> | Exported: <code id="exported-at"></code></div>
</div>
<div id="messages"></div>
</div>
<script>
const session = )";

// The leading semicolon ends the messages declaration that build_session_export opens. The script
// puts values in through textContent, so HTML inside a message appears as text. The role becomes a
// CSS class, so its names must match the style rules above. A message_count of 0 counts as absent
// and gives way to the number of rows.
constexpr std::string_view kScriptTail = R"(;
(function () {
  function show(t) { return new Date(t).toLocaleString(); }
  document.getElementById("session-id").textContent = session.id ? session.id : "N/A";
  document.getElementById("message-count").textContent =
    session.message_count ? String(session.message_count) : String(messages.length);
  document.getElementById("exported-at").textContent = show(session.exported_at);
  const list = document.getElementById("messages");
  for (const m of messages) {
    const item = document.createElement("div");
    item.className = "message " + m.role;
    const role = document.createElement("div");
    role.className = "role";
    const time = document.createElement("div");
    time.className = "timestamp";
    time.textContent = show(m.timestamp);
    const content = document.createElement("div");
    content.className = "content";
    if (m.role === "tool_call") {
      role.textContent = "Tool Call: " + (m.tool_name ? m.tool_name : "Unknown");
      role.style.color = "#fbbf24";
      content.textContent = m.tool_args ? m.tool_args : "";
    } else {
      role.textContent = String(m.role).replace("_", " ");
      content.textContent = m.content;
    }
    item.appendChild(role);
    item.appendChild(time);
    item.appendChild(content);
    list.appendChild(item);
  }
})();
</script>
</body>
</html>
)";

}  // namespace

// The script reads id, exported_at and message_count by these names, so a key renamed here must be
// renamed there too.
std::string to_json(const SessionExport& h) {
    std::string out = "{\"id\":";
    append_quoted(out, h.id);
    out += ",\"name\":";
    put_opt(out, h.name);
    out += ",\"exported_at\":";
    append_quoted(out, h.exported_at);
    out += ",\"message_count\":";
    mavo_base::json::append_u64(out, h.message_count);
    out += '}';
    return out;
}

// Each row has all five keys, with null for tool fields that are not set. No rows give [], which
// the script's loop accepts.
std::string to_json(const std::vector<SessionExportMessage>& rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (i) out += ',';
        out += "{\"role\":";
        append_quoted(out, r.role);
        out += ",\"content\":";
        append_quoted(out, r.content);
        out += ",\"timestamp\":";
        append_quoted(out, r.timestamp);
        out += ",\"tool_name\":";
        put_opt(out, r.tool_name);
        out += ",\"tool_args\":";
        put_opt(out, r.tool_args);
        out += '}';
    }
    return out + "]";
}

// One message can give no row, one or several. An assistant message with thinking "x", text "hi"
// and one call gives an assistant row with "<thinking>x</thinking>" and "hi" on two lines, then a
// tool_call row. A message of a kind not tested here gives an empty list.
std::vector<SessionExportMessage> message_to_export(const am::AgentMessage& message) {
    std::vector<SessionExportMessage> out;
    if (auto u = message.get_if<am::UserMessageData>()) {
        out.push_back(row("user", joined_texts(u->content), u->timestamp));
    } else if (auto a = message.get_if<am::AssistantMessageData>()) {
        std::string text;
        bool first = true;
        // Points into the message's own blocks, which stay in place for the whole call. Calls are
        // collected and added after the text, so a call that stood between two texts comes after
        // both.
        std::vector<const ContentBlock::ToolCall*> calls;
        for (const auto& b : a->content) {
            std::optional<std::string> part;
            if (auto t = b.get_if<ContentBlock::Text>()) part = t->text;
            else if (auto th = b.get_if<ContentBlock::Thinking>()) part = "<thinking>" + th->thinking + "</thinking>";
            else if (auto c = b.get_if<ContentBlock::ToolCall>()) calls.push_back(c);
            // Calls and other blocks without text leave part empty and so add no line break.
            if (!part) continue;
            if (!first) text += '\n';
            text += *part;
            first = false;
        }
        // An answer that consists only of calls gets no empty assistant row.
        if (!text.empty()) out.push_back(row("assistant", std::move(text), a->timestamp));
        for (const auto* c : calls) {
            // The content stays empty because the script draws this role from tool_name and
            // tool_args.
            auto r = row("tool_call", "", a->timestamp);
            r.tool_name = c->name;
            r.tool_args = pretty_args(c->arguments);
            out.push_back(std::move(r));
        }
    } else if (auto t = message.get_if<am::ToolResultMessageData>()) {
        out.push_back(row("tool_result", joined_texts(t->content), t->timestamp));
    } else if (auto b = message.get_if<am::BranchSummaryMessage>()) {
        out.push_back(row("branch_summary", b->summary, b->timestamp));
    } else if (auto c = message.get_if<am::CompactionSummaryMessage>()) {
        // With 12000 tokens before compaction the first line reads "[Context Compacted - 12000
        // tokens]", and the summary starts on the next.
        out.push_back(row("compaction", fmt::format("[Context Compacted - {} tokens]\n{}", c->tokens_before, c->summary),
                          c->timestamp));
    } else if (auto cu = message.get_if<am::CustomMessage>()) {
        out.push_back(
            row("custom", fmt::format("[Custom: {}]\n{}", cu->custom_type, content_debug(cu->content)), cu->timestamp));
    } else if (auto be = message.get_if<am::BashExecutionMessage>()) {
        // A command without output still gets its row, with "$ ls" and an empty second line.
        out.push_back(row("bash", fmt::format("$ {}\n{}", be->command, be->output.value_or("")), be->timestamp));
    }
    return out;
}

namespace {

// The page is read later in a browser, which obeys direction controls: the
// rows the user did not write (answers, tool calls and results, summaries,
// command output) and the title (a folder's name) carry theirs as visible
// marks, as every view of the program shows them. The user's own messages
// are kept exactly as typed.
std::vector<SessionExportMessage> shown_rows(const std::vector<SessionExportMessage>& rows) {
    using mavo_base::text::show_bidi_controls;
    // Works on a copy, so the caller's rows keep their original characters.
    std::vector<SessionExportMessage> out = rows;
    for (auto& r : out) {
        // Depends on the exact role text that message_to_export gives to user messages.
        if (r.role == "user") continue;
        r.content = show_bidi_controls(r.content);
        if (r.tool_name) r.tool_name = show_bidi_controls(*r.tool_name);
        if (r.tool_args) r.tool_args = show_bidi_controls(*r.tool_args);
    }
    return out;
}

}  // namespace

std::string build_session_export(const SessionExport& header, const std::vector<SessionExportMessage>& rows) {
    std::string rows_json = to_json(shown_rows(rows));
    std::string header_json = to_json(header);
    // The id stands in only when there is no name; a name that is set but empty gives an empty
    // title.
    const std::string title = mavo_base::text::show_bidi_controls(header.name ? *header.name : header.id);
    std::string page;
    // Only an estimate to save reallocations; the page can grow past it.
    page.reserve(rows_json.size() + header_json.size() + 6000);
    page += kHead;
    // The title stands in HTML and the JSON below stands in a script, where entities are not
    // decoded, so each gets its own kind of escape.
    page += html_escape(title);
    page += kStyleAndBody;
    page += script_safe(std::move(header_json));
    // Ends the session statement and opens the next one. The script in the tail uses both names,
    // so both must be declared before it.
    page += ";\nconst messages = ";
    page += script_safe(std::move(rows_json));
    page += kScriptTail;
    return page;
}

}  // namespace mavo_ai_core::session_export
