#pragma once

// Small column readers shared by the index's queries: a column of the wrong
// type reads as none, so a query can leave such a row out.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/index/db.hpp"
#include "mavo_base/text/ascii.hpp"

namespace mavo_ai_core::wiki::index::rows {

inline std::optional<std::string> text(const Stmt& s, int i) {
    if (s.column_type(i) != SQLITE_TEXT) return std::nullopt;
    return s.text(i);
}

// Some(none) for NULL, none for another type.
inline std::optional<std::optional<std::string>> opt_text(const Stmt& s, int i) {
    int t = s.column_type(i);
    if (t == SQLITE_NULL) return std::optional<std::string>{};
    if (t != SQLITE_TEXT) return std::nullopt;
    return std::optional<std::string>{s.text(i)};
}

inline std::optional<std::int64_t> integer(const Stmt& s, int i) {
    if (s.column_type(i) != SQLITE_INTEGER) return std::nullopt;
    return s.int64(i);
}

inline std::optional<std::string> text(const Stmt& s, const char* name) {
    int i = s.column_index(name);
    return i < 0 ? std::nullopt : text(s, i);
}

inline std::optional<std::int64_t> integer(const Stmt& s, const char* name) {
    int i = s.column_index(name);
    return i < 0 ? std::nullopt : integer(s, i);
}

// ASCII-only lower-casing (A to Z).
using mavo_base::text::ascii_lower;

}  // namespace mavo_ai_core::wiki::index::rows

namespace mavo_ai_core::wiki::query {

// A block's stored review state, "unreviewed" without one.
std::expected<std::string, WikiError> block_verification(index::Connection& c, const std::string& block_id);
bool is_review_risk(std::string_view verification);

// A search text as the user typed it, read into a full-text query that
// cannot fail on syntax: words and "quoted phrases" as literal terms, a
// trailing "*" a prefix, OR, AND and NOT (upper case, between two terms)
// as operators and anywhere else as words.
struct ParsedSearch {
    struct Group {
        std::vector<std::string> required, excluded;  // lower case
    };
    std::string fts;                   // empty when no term has a word in it
    std::vector<Group> page_groups;    // any group, all its terms (pages)
    std::vector<std::string> literals; // lower case; also held as written
    // Terms holding Chinese, Japanese or Korean characters (lower case):
    // looked for in the trigram table, by substring below three characters.
    std::vector<std::string> cjk, cjk_excluded;
};
// Whether the text holds a Han, kana or Hangul character.
bool has_cjk(std::string_view text);
ParsedSearch parse_search(std::string_view text);

}  // namespace mavo_ai_core::wiki::query
