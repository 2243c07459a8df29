// The texts the chat driver shows: streamed text cleaned of control
// characters, the short reason of an agent error, the progress notes of the
// end of a run (see agent_driver.hpp).

#include "src/commands/agent_driver.hpp"

#include "mavo_base/json/json.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_agent_lib::commands {

// Works on bytes instead of decoded characters, so the bytes of other multi-byte characters, and
// malformed ones, pass unchanged. Only the control byte itself goes, not a sequence it starts: ESC
// followed by "[31m" leaves "[31m" in the text.
std::string filter_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20) {
            if (c == '\t' || c == '\n' || c == '\r') out += static_cast<char>(c);
            continue;
        }
        if (c == 0x7F) continue;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            // C2 is never a continuation byte in UTF-8, so in well-formed text it starts a
            // two-byte character. A C2 that ends the text has no second byte to judge and is kept.
            unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                // Steps onto the second byte, and the loop's own increment then passes it. Without
                // this a stray continuation byte would stay in the output.
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

// An assistant message is empty when it has no tool fields, no error flag and nothing but blank
// text or thinking. One without content blocks counts as empty too, since the loop finds nothing
// to object to.
bool is_empty_assistant_message(const LlmMessage& m) {
    if (m.role != LlmRole::Assistant || m.tool_call_id || m.tool_name || m.is_error.value_or(false)) return false;
    auto blank = [](std::string_view s) { return mavo_base::text::trim(s).empty(); };
    for (const auto& b : m.content) {
        if (const auto* t = b.get_if<mavo_ai_llm::TextContent>()) {
            if (!blank(t->text)) return false;
        } else if (const auto* th = b.get_if<mavo_ai_llm::ThinkingContent>()) {
            if (!blank(th->thinking)) return false;
        } else {
            // A block of another kind counts as content whatever it holds.
            return false;
        }
    }
    return true;
}

namespace {

// The JSON value starting at `from`, when only white space follows it.
std::optional<Value> parse_tail(std::string_view text, std::size_t from) {
    auto parsed = mavo_base::json::parse(text.substr(from));
    // A failed parse is no error here: the caller goes on to its next, less exact test.
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string lower(std::string_view s) { return mavo_base::text::to_lower(s); }

}  // namespace

// The tests run from the most exact to the vaguest and the first match wins, so their order
// matters. Were the missing key not tested first, its text would meet the "api key" test below and
// read "Authentication failed".
std::string summarize_agent_error(std::string_view error) {
    // A missing key is no failed authentication: its own text says what to
    // set, e.g. "API key not found in model config or options".
    if (auto at = error.find("API key not found"); at != std::string_view::npos) {
        // Cuts off the prefixes that wrappers put before the message: "Run failed: API key not
        // found in options" gives "API key not found in options". Without a ": " before it, the
        // text is taken from its beginning.
        auto start = error.rfind(": ", at);
        start = start == std::string_view::npos ? 0 : start + 2;
        auto end = error.find('\n', at);
        return std::string(mavo_base::text::trim(error.substr(start, end == std::string_view::npos ? end : end - start)));
    }
    // Found only in this exact spelling, with "type" first and no spaces. An inner error with the
    // message "Overloaded" answers "Overloaded"; with only the type "overloaded_error" it answers
    // "API Error: overloaded_error".
    if (auto pos = error.find(R"({"type":"error")"); pos != std::string_view::npos) {
        if (auto v = parse_tail(error, pos); v && v->is_object()) {
            auto e = v->find("error");
            if (e != v->end() && e->is_object() && !e->empty()) {
                auto m = e->find("message");
                if (m != e->end() && m->is_string()) return m->get<std::string>();
                auto t = e->find("type");
                if (t != e->end() && t->is_string()) return "API Error: " + t->get<std::string>();
            }
            // Reached when the inner error is absent or has neither text; the outer object's own
            // message is the last one tried.
            auto m = v->find("message");
            if (m != v->end() && m->is_string()) return m->get<std::string>();
        }
    }
    // An object nested in another, as in {"error":{"message":"x"}}, leaves a closing brace after
    // its value, so parse_tail refuses it and the tests below decide.
    if (auto pos = error.find(R"({"message":")"); pos != std::string_view::npos) {
        if (auto v = parse_tail(error, pos); v && v->is_object()) {
            auto m = v->find("message");
            if (m != v->end() && m->is_string()) return m->get<std::string>();
        }
    }
    // Only the phrase tests use the lowered copy; the line search further down reads the original,
    // so its answer keeps its case.
    std::string low = lower(error);
    auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
    if (has("context window") || has("context_length")) return "Context window exceeds limit";
    if (has("rate limit") || has("529")) return "Rate limit exceeded";
    if (has("timeout")) return "Request timeout";
    if (has("authentication") || has("api key")) return "Authentication failed";
    if (has("invalid params")) return "Invalid parameters";
    // No phrase matched: the first line with "error" or "Error" is the answer. "ERROR" in capitals
    // does not count.
    std::size_t start = 0;
    while (start < error.size()) {
        std::size_t nl = error.find('\n', start);
        std::string_view line = error.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find("error") != std::string_view::npos || line.find("Error") != std::string_view::npos)
            return std::string(mavo_base::text::trim(line));
        // Needed for the last line: npos + 1 wraps to 0, and the search would start over without
        // end.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return "Unknown error";
}

// The views returned point to string literals, so they stay valid for the whole run. An unknown
// step gives an empty view.
std::string_view progress_note(std::string_view step, bool zh, bool long_term) {
    struct Note {
        std::string_view step, en, zh;
    };
    static constexpr Note kNotes[] = {
        {"checking_context", "Checking context...", "检查上下文..."},
        {"compacting", "Compacting context...", "压缩上下文..."},
        {"calling_llm_summary", "Calling LLM for summary...", "调用 LLM 生成摘要..."},
        {"compaction_failed", "Compaction failed", "压缩失败"},
        {"compaction_done", "Compaction done", "压缩完成"},
        {"saving_memory", "Saving memory...", "保存记忆..."},
        {"calling_llm_memory", "Calling LLM for memory...", "调用 LLM 保存记忆..."},
        {"memory_saved", "Memory saved", "记忆已保存"},
        {"memory_duplicate", "Memory duplicate, skipped", "记忆已存在，跳过"},
        {"memory_failed", "Memory save failed", "保存记忆失败"},
        {"syncing_messages", "Syncing messages...", "同步消息..."},
        {"agent_ended", "Agent ended", "对话结束"},
    };
    // The long-term flag changes the wording of this one step, so it is tested before the table.
    if (step == "saving_memory" && long_term) return zh ? "保存长期记忆..." : "Saving long-term memory...";
    for (const auto& n : kNotes)
        if (n.step == step) return zh ? n.zh : n.en;
    return {};
}

// The coroutine holds the handle, the field and the step by reference or view, so what they refer
// to has to live until the task is done.
Task<void> emit_debug_info(const platform::AppHandle& app, const Field<std::string>& debug_info, std::string_view step,
                           std::string message) {
    // The event takes a copy of the message and goes first, because the next line moves the
    // message into the field.
    emit(app, "debug_info", Value{{"step", std::string(step)}, {"message", message}});
    co_await store(debug_info, std::move(message));
}

}  // namespace mavo_agent_lib::commands
