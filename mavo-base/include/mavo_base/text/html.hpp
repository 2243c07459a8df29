#pragma once

// Text made safe to stand in HTML content or a quoted attribute.

#include <string>
#include <string_view>

namespace mavo_base::text {

// "&", "<", ">" and '"' written as character references; nothing else
// changes.
std::string html_escape(std::string_view text);

}  // namespace mavo_base::text
