/*
 * Answers the wiki's read-side commands and prepares search text for them. The commands pack their
 * arguments into a callable that on_index runs on the blocking pool against the process-wide
 * index. Results mostly pass through answer, which turns a value into JSON and a wiki error into
 * its display text. Argument checks, where a command has them, come before that hop, so a refused
 * argument never opens the index. The text helpers are pure functions over UTF-8 bytes, and of
 * them only fts_phrase is used by a command here.
 */
#include "src/commands/wiki/query.hpp"

#include <unicode/uchar.h>

#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/text/utf8.hpp"
#include "src/commands/wiki/wiki.hpp"

namespace mavo_agent_lib::commands::wiki {

namespace core = mavo_ai_core::wiki;
namespace text = mavo_base::text;

namespace {

// ASCII is settled by plain ranges, and ICU is asked only beyond it. There a letter such as U+00E9
// counts, and so does the superscript two U+00B2, being an "other number", while the euro sign
// does not. A combining accent such as U+0301 is not alphabetic, so a decomposed letter ends a
// word at its accent.
bool is_word_char(char32_t c) {
    if (c == U'_') return true;
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

// Inside the quotes FTS5 reads words like OR and signs like * as text, not as operators. Doubling
// keeps a quote in the input from closing the phrase early: say "hi" becomes "say ""hi""". Going
// byte by byte is sound in UTF-8, where no part of a multi-byte character equals the quote's byte.
std::optional<std::string> fts_phrase(std::string_view in) {
    std::string_view t = text::trim(in);
    if (t.empty()) return std::nullopt;
    std::string out = "\"";
    for (char c : t) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

// Stops at the first offending character: "foo_bar 2" gives false, "foo-bar" gives true. Empty or
// blank text gives false, so false does not promise that there is a word.
bool has_non_word_chars(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto c = text::next_char(s, pos);
        if (!c) return true;  // an invalid byte is no word character
        if (!is_word_char(*c) && !text::is_white_space(*c)) return true;
    }
    return false;
}

// Lengths are compared in characters while the bounds are kept as byte offsets, because substr
// needs bytes. In "ab, cdé" the run "ab" is kept first with length 2, then "cdé" replaces it with
// length 3 and bytes 4 to 8.
std::optional<std::string> longest_word(std::string_view s) {
    std::size_t best_start = 0, best_end = 0, best_len = 0;
    std::size_t run_start = 0, run_len = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t here = pos;
        auto c = text::next_char(s, pos);
        // An invalid byte ends the run just as punctuation does, so the returned slice holds only
        // decoded word characters. The loop relies on next_char moving pos past such a byte.
        if (c && is_word_char(*c)) {
            if (run_len == 0) run_start = here;
            // A later run replaces the kept one only once it is longer.
            if (++run_len > best_len) {
                best_len = run_len;
                best_start = run_start;
                // next_char has already moved pos past this character, so pos is the run's
                // exclusive end.
                best_end = pos;
            }
        } else {
            run_len = 0;
        }
    }
    if (best_len == 0) return std::nullopt;
    return std::string(s.substr(best_start, best_end - best_start));
}

// Expects raw text in query.fts, since the quoting happens here: text already made into a phrase
// would have its own quotes escaped and searched for. Blank text turns into nullopt, so the index
// gets no full-text term instead of an empty phrase.
Task<std::expected<Value, std::string>> wiki_search(CommandContext, core::SearchQuery query) {
    if (query.fts) query.fts = fts_phrase(*query.fts);
    // The callable owns a copy of the query, so its run on the pool does not refer back to this
    // coroutine's frame.
    auto f = [query](core::WikiIndex& ix) { return answer(ix.search(query)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_query(CommandContext ctx, core::SearchQuery query) {
    co_return co_await wiki_search(std::move(ctx), std::move(query));
}

// Hands the query on as given, without the quoting that wiki_search does. The result is converted
// by hand because answer accepts only a WikiError, while the error here already goes out as text.
Task<std::expected<Value, std::string>> wiki_search_unified(CommandContext, core::UnifiedSearchQuery query) {
    auto f = [query](core::WikiIndex& ix) -> std::expected<Value, std::string> {
        auto r = search_unified_step(ix, query);
        if (!r) return std::unexpected(r.error());
        return mavo_base::json::to_value(*r);
    };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_review_history(CommandContext, std::string block_id) {
    auto f = [block_id](core::WikiIndex& ix) { return answer(ix.review_history(block_id)); };
    co_return co_await on_index(std::move(f));
}

// An absent status travels on as nullopt; the command sets no default and checks no value.
Task<std::expected<Value, std::string>> wiki_review_queue(CommandContext, std::optional<std::string> status) {
    auto f = [status](core::WikiIndex& ix) { return answer(ix.review_queue(status)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_health(CommandContext) {
    auto f = [](core::WikiIndex& ix) { return answer(ix.health()); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_orphans(CommandContext, std::optional<std::uint32_t> limit) {
    // Only an absent limit becomes 100; a given one, even 0, reaches the index unchanged.
    auto f = [n = limit.value_or(100)](core::WikiIndex& ix) { return answer(ix.orphans(n)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_graph(CommandContext, std::optional<std::string> scope) {
    // Only a given scope is checked; without one the index is asked with nullopt.
    if (scope)
        if (auto r = check_graph_scope(*scope); !r) co_return std::unexpected(r.error());
    auto f = [scope](core::WikiIndex& ix) { return answer(ix.graph(scope)); };
    co_return co_await on_index(std::move(f));
}

// Unlike in wiki_orphans, absent numbers get no default here and are left for the index to settle.
Task<std::expected<Value, std::string>> wiki_neighbors(CommandContext, std::string id,
                                                       std::optional<std::uint32_t> depth,
                                                       std::optional<std::uint32_t> limit) {
    auto f = [id, depth, limit](core::WikiIndex& ix) { return answer(ix.neighbors(id, depth, limit)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_list_attachments(CommandContext, std::string page) {
    if (auto r = validate_page_path(page); !r) co_return std::unexpected(r.error());
    auto f = [page](core::WikiIndex& ix) { return answer(ix.list_attachments(page)); };
    co_return co_await on_index(std::move(f));
}

// The target is not held to the page-path check that wiki_list_attachments applies, so it reaches
// the index exactly as typed.
Task<std::expected<Value, std::string>> wiki_backlinks(CommandContext, std::string target) {
    auto f = [target](core::WikiIndex& ix) { return answer(ix.backlinks(target)); };
    co_return co_await on_index(std::move(f));
}

// An empty filter list is passed on too, not refused here.
Task<std::expected<Value, std::string>> wiki_query_properties(CommandContext, std::vector<core::PropertyFilter> filters) {
    auto f = [filters](core::WikiIndex& ix) { return answer(ix.query_properties(filters)); };
    co_return co_await on_index(std::move(f));
}

// This report and those below take no input, so their callables capture nothing and an error comes
// either from opening the index or from the query itself.
Task<std::expected<Value, std::string>> wiki_stats(CommandContext) {
    auto f = [](core::WikiIndex& ix) { return answer(ix.stats()); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_dead_refs(CommandContext) {
    auto f = [](core::WikiIndex& ix) { return answer(ix.dead_refs()); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_ambiguous_links(CommandContext) {
    auto f = [](core::WikiIndex& ix) { return answer(ix.ambiguous_links()); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_duplicate_anchors(CommandContext) {
    auto f = [](core::WikiIndex& ix) { return answer(ix.duplicate_anchors()); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_unanchored_pages(CommandContext) {
    auto f = [](core::WikiIndex& ix) { return answer(ix.unanchored_pages()); };
    co_return co_await on_index(std::move(f));
}

}  // namespace mavo_agent_lib::commands::wiki
