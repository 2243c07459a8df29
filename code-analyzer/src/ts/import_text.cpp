/*
 * Reads one import statement as plain text, without a syntax tree, and turns it into import edges.
 * It finds the quoted module first and gives up with no edges if there is none; then it collects
 * the bound names and hands both to import_edges_from_names.
 */
#include "ts/import_text.hpp"

#include "code_analyzer/ts/ts.hpp"
#include "mavo_base/text/utf8.hpp"

namespace code_analyzer::ts {

namespace t = mavo_base::text;

namespace {

// The last run of non-blank characters of a piece.
std::string_view last_word(std::string_view piece) {
    // Trimming first means the last character is not blank, so a position after the last blank
    // always has a word behind it. In "foo as bar" that position is 7, giving "bar", the local
    // name. Without blanks pos stays at the size and the whole piece is returned.
    piece = t::trim(piece);
    std::size_t pos = piece.size();
    std::size_t i = 0;
    while (i < piece.size()) {
        std::size_t at = i;
        auto c = t::next_char(piece, i);
        if (c && t::is_white_space(*c)) pos = i;
        (void)at;
    }
    return pos >= piece.size() ? piece : piece.substr(pos);
}

}  // namespace

std::vector<ImportEdge> parse_import_text(std::string_view text, const std::string& file) {
    constexpr std::string_view kFrom = " from ";
    std::string_view module_part;
    const auto from = text.find(kFrom);
    if (from != std::string_view::npos) {
        const auto start = from + kFrom.size();
        // The module part stops at a second " from ", so later text is not searched for the
        // quotes.
        const auto next = text.find(kFrom, start);
        module_part = text.substr(start, next == std::string_view::npos ? next : next - start);
    } else {
        const std::string_view trimmed = t::trim(text);
        // Without " from " only a bare import, such as 'import "./setup"', is accepted.
        if (!trimmed.starts_with("import ")) return {};
        module_part = trimmed.substr(7);
    }
    module_part = t::trim(module_part);
    while (!module_part.empty() && module_part.back() == ';') module_part.remove_suffix(1);
    // Removing semicolons can uncover blanks that stood before them.
    module_part = t::trim(module_part);
    const auto q = module_part.find_first_of("\"'");
    if (q == std::string_view::npos) return {};
    // The closing quote must be of the same kind as the opening one.
    const auto close = module_part.find(module_part[q], q + 1);
    if (close == std::string_view::npos) return {};
    const std::string module(module_part.substr(q + 1, close - q - 1));

    std::vector<std::string> names;
    const auto lb = text.find('{');
    const auto rb = text.find('}');
    if (lb != std::string_view::npos && rb != std::string_view::npos && lb < rb) {
        std::string_view inner = text.substr(lb + 1, rb - lb - 1);
        std::size_t pos = 0;
        for (;;) {
            const auto comma = inner.find(',', pos);
            const std::string_view piece = inner.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
            const std::string_view w = t::trim(last_word(piece));
            // A trailing comma leaves an empty last piece, which is dropped here: "a, b as c,"
            // gives a and c.
            if (!w.empty()) names.emplace_back(w);
            if (comma == std::string_view::npos) break;
            pos = comma + 1;
        }
    }
    // Reached when the braces gave nothing. "import React from 'react'" leaves the head "React",
    // and for "A, * as B" only A, before the comma, is kept. Empty braces leave names empty.
    if (names.empty()) {
        std::string_view head = from == std::string_view::npos ? text : text.substr(0, from);
        while (head.starts_with("import")) head.remove_prefix(6);
        head = t::trim(head);
        if (!head.empty() && head.front() != '{') {
            const auto comma = head.find(',');
            names.emplace_back(t::trim(head.substr(0, comma)));
        }
    }
    return import_edges_from_names(names, file, module);
}

}  // namespace code_analyzer::ts
