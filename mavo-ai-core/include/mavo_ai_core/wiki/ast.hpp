#pragma once

// The page parser: the text of one Markdown page becomes its title, front
// matter and a list of blocks in document order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_core/wiki/model.hpp"

namespace mavo_ai_core::wiki::ast {

struct ParsedBlock {
    std::string id;
    std::optional<std::size_t> parent;
    BlockKind kind = BlockKind::Paragraph;
    std::optional<std::uint8_t> heading_level;
    std::optional<std::string> code_lang;
    std::optional<std::string> media_path;
    std::string content;
    bool anchored = false;
    std::vector<Property> properties;
    std::vector<Ref> refs;
    std::uint32_t src_line = 0;
    std::uint32_t position = 0;
    std::uint32_t depth = 0;
    // 1-based line of the page file at whose end this parser reads the
    // block's anchor: where its own text ends (a fenced code block: its
    // opening fence). 0 when the block has no text that could carry one.
    std::uint32_t anchor_line = 0;
};

struct ParsedPage {
    std::string title;
    std::vector<ParsedBlock> blocks;
    Json frontmatter;
    bool has_unanchored_blocks = false;
};

// Never fails: any text parses.
ParsedPage parse_page(std::string_view text);

// parse_page's result shared: the last few long texts read are kept by
// their content hash, so a page written and then indexed, or written again,
// is read once per version. A long text that differs from the last one kept
// in a few lines is read by parsing only around them. Never changed once
// returned.
std::shared_ptr<const ParsedPage> parse_page_shared(std::string_view text);

// The kept parse of the text whose BLAKE3 hash (hex) is given, if any.
std::shared_ptr<const ParsedPage> kept_parse(const std::string& blake3_hex);

// Drops the kept parses: the next read of every text is whole.
void forget_kept_parses();

// The front matter's YAML converted to JSON (core schema), or null when it
// cannot be read, converted, or is beyond the size and depth bounds.
Json yaml_to_json(std::string_view yaml);

}  // namespace mavo_ai_core::wiki::ast
