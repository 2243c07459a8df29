#pragma once
// Text services the wiki's two model planners share: picking the reply out
// of a run's messages, cutting the first JSON object out of it, cutting long
// texts with a visible mark, slugs and tags. All pure; characters are
// Unicode scalar values, never bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_core::wiki::planner {

// The mark appended to a text that was cut.
inline constexpr std::string_view kTruncatedMark = "\n\n[truncated]";

// The text whole when it has at most `max_chars` characters, else its first
// `max_chars` characters followed by "\n\n[truncated]".
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// The texts of the text and thinking blocks of the last assistant message,
// joined with "\n"; empty without an assistant message.
std::string last_assistant_text(const std::vector<mavo_ai_llm::LlmMessage>& messages);

// The first balanced "{...}" of the reply, counting braces outside JSON
// strings; quotes anywhere (prose before the first brace included) open and
// close strings, and a backslash inside a string escapes the next character.
// None when the first object never closes.
std::optional<std::string_view> extract_json_object(std::string_view reply);

// ASCII letters lowered and digits kept, every run of other characters one
// "-", "-" trimmed from both ends, at most 80 characters; "imported-source"
// when nothing is left.
std::string slugify(std::string_view title);

// Each tag trimmed, leading "#" removed, alphanumerics ASCII-lowered, "-",
// "/" and "_" kept, anything else "-", then "-" trimmed from both ends;
// empty and repeated tags dropped; at most 12, in input order.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);

// Unicode Alphabetic or a Numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// Unicode White_Space removed from both ends.
std::string trimmed(std::string_view text);
// Every line feed made a space (carriage returns stay).
std::string line_feeds_to_spaces(std::string_view text);

}  // namespace mavo_ai_core::wiki::planner
