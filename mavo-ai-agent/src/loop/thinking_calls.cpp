/*
 * Pulls tool calls out of a reply's thinking blocks, where a model may write them as tagged text
 * instead of real call blocks. Each thinking block is scanned for tagged calls that lie on one
 * line, and each match is read in one of two forms: tagged key and value pairs, or a plain "name,
 * key=value" when no usable pair is found. The calls come back in the order they stand in the
 * text, each under a fresh id, with text values only. Matching follows the patterns quoted above
 * the helpers, but by plain searches.
 */
#include "mavo_ai_agent/loop/thinking_calls.hpp"

#include <map>
#include <optional>
#include <string_view>

#include <mavo_base/id/uuid.hpp>
#include <mavo_base/log/log.hpp>
#include <mavo_base/text/utf8.hpp>

namespace mavo_ai_agent {

using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::ToolCall;
using mavo_ai_llm::Value;

namespace {
constexpr std::string_view kLoopThinkingCallsLog = "mavo_ai_agent::loop";
constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";
constexpr std::string_view kKeyOpen = "<arg_key>";
constexpr std::string_view kKeyClose = "</arg_key>";
constexpr std::string_view kValueOpen = "<arg_value>";
constexpr std::string_view kValueClose = "</arg_value>";

// The id is "call_" and the first 8 characters of a random UUID, 13 characters in all. Thinking
// text carries no id, yet a result needs one to refer to.
std::string new_call_id() { return "call_" + mavo_base::id::new_uuid_v4().substr(0, 8); }

// Finds `needle` at or after `from` and before the next line feed (the
// patterns' "." does not cross a line feed).
std::size_t find_on_line(std::string_view text, std::string_view needle, std::size_t from) {
    std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) return at;
    // The line feed is looked for from `from`, not from the hit, so one anywhere between the two
    // rules the hit out.
    std::size_t lf = text.find('\n', from);
    if (lf != std::string_view::npos && lf < at) return std::string_view::npos;
    return at;
}

struct CallMatch {
    std::size_t start;  // of "<tool_call>"
    std::size_t end;    // past "</tool_call>"
    std::string_view body;
};

// Leftmost-first matches of "<tool_call>(.+?)</tool_call>".
std::vector<CallMatch> find_calls(std::string_view text) {
    std::vector<CallMatch> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = text.find(kCallOpen, pos);
        if (open == std::string_view::npos) break;
        std::size_t body = open + kCallOpen.size();
        // A body needs at least one character, and that one may not be a line feed. The search for
        // the closing tag starts one past it, so "<tool_call></tool_call>" does not end at its own
        // closing tag.
        std::size_t close = body < text.size() && text[body] != '\n' ? find_on_line(text, kCallClose, body + 1)
                                                                      : std::string_view::npos;
        if (close == std::string_view::npos) {
            // Moves just one character past the failed opening tag, so that a later tag in the
            // same text still gets its try.
            pos = open + 1;
            continue;
        }
        out.push_back({open, close + kCallClose.size(), text.substr(body, close - body)});
        pos = close + kCallClose.size();
    }
    return out;
}

// Leftmost-first matches of "<arg_key>(.*?)</arg_key><arg_value>(.*?)</arg_value>"
// within one match (which holds no line feed).
std::vector<std::pair<std::string, std::string>> find_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = text.find(kKeyOpen, pos);
        if (open == std::string_view::npos) break;
        std::size_t key = open + kKeyOpen.size();
        bool matched = false;
        // A key's closing tag counts only if a value's opening tag follows at once. Otherwise the
        // next closing tag is tried and the key grows over the one passed.
        for (std::size_t kc = text.find(kKeyClose, key); kc != std::string_view::npos;
             kc = text.find(kKeyClose, kc + 1)) {
            std::size_t vo = kc + kKeyClose.size();
            if (text.substr(vo, kValueOpen.size()) != kValueOpen) continue;
            std::size_t value = vo + kValueOpen.size();
            std::size_t vc = text.find(kValueClose, value);
            // With no closing tag after this value there is none after a later one either, so
            // trying further key ends is pointless.
            if (vc == std::string_view::npos) break;
            out.emplace_back(std::string(text.substr(key, kc - key)), std::string(text.substr(value, vc - value)));
            pos = vc + kValueClose.size();
            matched = true;
            break;
        }
        if (!matched) pos = open + 1;
    }
    return out;
}

std::optional<ToolCall> read_call(std::string_view whole, std::string_view body) {
    std::map<std::string, std::string> args;
    for (auto& [k, v] : find_pairs(whole)) {
        if (k.empty()) continue;
        // For a repeated key the last value wins, and the map hands the arguments on in key order,
        // not in text order.
        args[k] = v;
    }
    if (!args.empty()) {
        // The name is what stands before the first argument pair.
        std::string_view head = body.substr(0, body.find(kKeyOpen));
        std::string name(mavo_base::text::trim(head));
        while (!name.empty() && name.back() == ',') name.pop_back();
        name = std::string(mavo_base::text::trim(name));
        Value arguments = Value::object();
        for (auto& [k, v] : args) arguments[k] = v;
        MAVO_LOG_INFO(kLoopThinkingCallsLog, "[LOOP] Extracted tool call from thinking: {} with {} args", name, args.size());
        return ToolCall{new_call_id(), std::move(name), std::move(arguments)};
    }
    // Plain form: "read, path=/tmp/a.txt" gives the name "read" and {"path": "/tmp/a.txt"}.
    // Without a comma the text is taken for no call at all.
    std::size_t comma = body.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string name(mavo_base::text::trim(body.substr(0, comma)));
    std::string_view rest = body.substr(comma + 1);
    Value arguments = Value::object();
    // Only the first "=" splits, so "path=a=b" gives the value "a=b". With no "=" the call goes
    // out with an empty argument object.
    if (std::size_t eq = rest.find('='); eq != std::string_view::npos) {
        arguments[std::string(mavo_base::text::trim(rest.substr(0, eq)))] =
            std::string(mavo_base::text::trim(rest.substr(eq + 1)));
    }
    MAVO_LOG_INFO(kLoopThinkingCallsLog, "[LOOP] Extracted tool call (fallback) from thinking: {} with {} args", name,
                  arguments.size());
    return ToolCall{new_call_id(), std::move(name), std::move(arguments)};
}

}  // namespace

std::vector<ToolCall> extract_tool_calls_from_thinking(const std::vector<ContentBlock>& content) {
    std::vector<ToolCall> calls;
    for (const auto& block : content) {
        auto* thinking = block.get_if<ContentBlock::Thinking>();
        if (!thinking) continue;
        std::string_view text = thinking->thinking;
        for (const auto& m : find_calls(text)) {
            if (auto call = read_call(text.substr(m.start, m.end - m.start), m.body)) calls.push_back(std::move(*call));
        }
    }
    return calls;
}

}  // namespace mavo_ai_agent
