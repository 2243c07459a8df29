#pragma once
// The wiki's search, link, attachment, statistics, review and health
// commands, and the search-text helpers they share with the agent's tool.

#include "src/commands/command.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/index/query.hpp"
#include "mavo_ai_core/wiki/operations.hpp"

namespace mavo_agent_lib::commands::wiki {

// The text trimmed, its double quotes doubled, wrapped in double quotes:
// one FTS5 phrase; none for a blank text.
std::optional<std::string> fts_phrase(std::string_view text);
// A character that is neither a letter or number, "_" nor white space.
bool has_non_word_chars(std::string_view text);
// The longest run of word characters (counted in characters; the first of
// equal runs); none without one.
std::optional<std::string> longest_word(std::string_view text);

// The unified search and the graph-scope check, shared with the agent's tool
// (mavo_ai_core/wiki/operations.hpp).
using mavo_ai_core::wiki::operations::check_graph_scope;
using mavo_ai_core::wiki::operations::search_unified_step;

Task<std::expected<Value, std::string>> wiki_search(CommandContext ctx, mavo_ai_core::wiki::SearchQuery query);
Task<std::expected<Value, std::string>> wiki_query(CommandContext ctx, mavo_ai_core::wiki::SearchQuery query);
Task<std::expected<Value, std::string>> wiki_search_unified(CommandContext ctx,
                                                            mavo_ai_core::wiki::UnifiedSearchQuery query);
Task<std::expected<Value, std::string>> wiki_review_history(CommandContext ctx, std::string block_id);
Task<std::expected<Value, std::string>> wiki_review_queue(CommandContext ctx, std::optional<std::string> status);
Task<std::expected<Value, std::string>> wiki_health(CommandContext ctx);
Task<std::expected<Value, std::string>> wiki_orphans(CommandContext ctx, std::optional<std::uint32_t> limit);
Task<std::expected<Value, std::string>> wiki_graph(CommandContext ctx, std::optional<std::string> scope);
Task<std::expected<Value, std::string>> wiki_neighbors(CommandContext ctx, std::string id,
                                                       std::optional<std::uint32_t> depth,
                                                       std::optional<std::uint32_t> limit);
Task<std::expected<Value, std::string>> wiki_list_attachments(CommandContext ctx, std::string page);
Task<std::expected<Value, std::string>> wiki_backlinks(CommandContext ctx, std::string target);
Task<std::expected<Value, std::string>> wiki_query_properties(CommandContext ctx,
                                                              std::vector<mavo_ai_core::wiki::PropertyFilter> filters);
Task<std::expected<Value, std::string>> wiki_stats(CommandContext ctx);
Task<std::expected<Value, std::string>> wiki_dead_refs(CommandContext ctx);
Task<std::expected<Value, std::string>> wiki_ambiguous_links(CommandContext ctx);
Task<std::expected<Value, std::string>> wiki_duplicate_anchors(CommandContext ctx);
Task<std::expected<Value, std::string>> wiki_unanchored_pages(CommandContext ctx);

}  // namespace mavo_agent_lib::commands::wiki
