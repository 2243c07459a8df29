#pragma once
// What the page is given of a tool's arguments, result or output. The page
// stores and renders what it gets, so a file a model writes or a flood of
// command output given whole would stall the window: every text longer than
// kPageTextLimit keeps its head and tail around a note of how much was left
// out. The whole value stays where it is kept (the session file).

#include "mavo_base/json/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace mavo_agent_lib {

inline constexpr std::size_t kPageTextLimit = 64 * 1024;

std::string bounded_text_for_page(std::string_view text);
// The value with each of its texts, at any depth, bounded as above.
mavo_base::json::Value bounded_for_page(const mavo_base::json::Value& value);
// A tool result whose text is a rendering (a JSON object with a text
// "content" and a text "format", as the code analyzer gives its reports)
// with that text in its place, followed by the rendering's notes: the card
// shows the report as written, and a long one is cut inside the report rather
// than inside a JSON string. Any other result is returned as it is.
mavo_base::json::Value readable_result_for_page(const mavo_base::json::Value& result);

}  // namespace mavo_agent_lib
