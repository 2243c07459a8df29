// The process-wide User-Agent of outgoing model requests, and the cut of a
// text to a number of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mavo_ai_llm {

// The User-Agent text before any configured value is set.
inline constexpr std::string_view default_user_agent = "verurive/local";

// A copy of the current User-Agent text.
std::string user_agent();
// Replaces the User-Agent text (an empty text is kept as is).
void set_user_agent(std::string_view value);

// The first `n` characters (Unicode scalar values) of `text`; never cuts
// inside a character, appends nothing.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace mavo_ai_llm
