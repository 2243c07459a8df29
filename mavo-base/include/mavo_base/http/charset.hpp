#pragma once
// Turning the bytes of an answer body into UTF-8 text, for error bodies and
// other answers read as text.

#include <optional>
#include <string>
#include <string_view>

namespace mavo_base::http {

// The "charset" parameter of a Content-Type value, lower-cased and unquoted.
std::optional<std::string> charset_of(std::string_view content_type);

// Decodes a body to UTF-8. A byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// takes precedence and is dropped; else the charset named by the
// Content-Type; else UTF-8. Undecodable bytes become U+FFFD; a charset that
// is not known is read as UTF-8. Never fails.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace mavo_base::http
