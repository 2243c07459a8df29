#pragma once

// The wiki's inline markup: block ids, block references, anchors, properties,
// page links, embeds, tags, image and media lines, display math. Every
// function reads the text of one block and cannot fail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mavo_ai_core/wiki/model.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki::syntax {

inline constexpr std::string_view BLOCK_ID_PATTERN = "b-[A-Za-z0-9]{8}";

struct LinkTarget {
    std::optional<std::string> page;
    std::optional<std::string> heading;
    std::optional<std::string> block;
    friend bool operator==(const LinkTarget&, const LinkTarget&) = default;
};

struct RefMatch {
    RefKind kind = RefKind::BlockRef;
    std::string raw_text;
    std::size_t offset = 0;
    friend bool operator==(const RefMatch&, const RefMatch&) = default;
};

// The text without its trailing anchor, and the anchor's id.
std::pair<std::string, std::optional<std::string>> split_anchor(std::string_view text);
std::optional<std::string> extract_anchor(std::string_view text);
// The properties of one line, or none when it is no property line.
std::optional<std::vector<Property>> extract_properties(std::string_view line);
std::vector<Property> block_properties(std::string_view text);
LinkTarget parse_link_target(std::string_view inner);
std::vector<RefMatch> scan_refs(std::string_view text);
// (alt text, path) of a text that is one image or one media embed.
std::optional<std::pair<std::string, std::string>> parse_media_line(std::string_view text);
std::optional<std::string> parse_math_block(std::string_view text);

// Lines split at line feeds, a carriage return before one dropped; a final
// line feed makes no empty last line.
using mavo_base::text::split_lines;
// Unicode white space trimmed from both ends.
using mavo_base::text::trim;

// Whether `id` has the shape of a block id ("b-" and eight ASCII letters or
// digits).
bool is_block_id(std::string_view id);

}  // namespace mavo_ai_core::wiki::syntax
