/*
 * Builds the message for a wiki error: a prefix chosen by its kind, then its text, file or list,
 * the lists going through debug_list.
 */
#include "mavo_ai_core/wiki/error.hpp"

#include <fmt/format.h>

namespace mavo_ai_core::wiki {

// Quotes and escapes each item, so a comma or quote inside one can't pass for a separator: a and
// b"c give ["a", "b\"c"], no items give [].
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        // Unsigned, because where char is signed a UTF-8 byte from 0x80 up would be negative and
        // pass the c < 0x20 test below.
        for (unsigned char c : items[i]) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                    else out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    out += "]";
    return out;
}

std::string WikiError::display() const {
    switch (kind) {
        case Kind::Io: return "io error: " + text;
        case Kind::Sqlite: return "sqlite error: " + text;
        case Kind::Pool: return "pool error: " + text;
        case Kind::Parse: return fmt::format("parse error in {}: {}", file, text);
        case Kind::OutsideRoot: return "path outside wiki root: " + text;
        case Kind::BlockNotFound: return "block not found: " + text;
        case Kind::PageNotFound: return "page not found: " + text;
        case Kind::AmbiguousPage: return fmt::format("ambiguous page: {} -> {}", text, debug_list(list));
        case Kind::RefCycle: return "ref cycle detected: " + debug_list(list);
        case Kind::Migration: return "schema migration failed: " + text;
        case Kind::Other: return "other: " + text;
    }
    // Reached only if kind holds a value without a case above.
    return text;
}

}  // namespace mavo_ai_core::wiki
