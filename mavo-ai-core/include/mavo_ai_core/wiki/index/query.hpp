/*
 * Declares plain value records that carry search requests into the wiki index and its answers out:
 * hits, backlinks, a link graph, counters, attachments and health findings. A record pairs its
 * members with JSON keys in json_fields and names itself in json_name, so the JSON layer can walk
 * it without code of its own per type. The records check nothing themselves; limits, defaults and
 * links between them are left to whoever fills or reads them. The health records nest into
 * WikiHealthReport, which workflow.hpp takes as the input of maintenance planning and keeps inside
 * a workflow report. The helpers in namespace query work on paths and page text alone.
 */
#pragma once

// Records of the index's searches, link queries, attachments, statistics and
// health report, with their JSON forms.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_core/wiki/model.hpp"

namespace mavo_ai_core::wiki {

struct PropertyFilter {
    std::string key;
    // Unset and empty are two different filters: a key with no value does not compare equal to the
    // same key with "".
    std::optional<std::string> value;

    // Compares member by member in declaration order, so a new member takes part in equality as
    // soon as it is declared.
    friend bool operator==(const PropertyFilter&, const PropertyFilter&) = default;
    static constexpr std::string_view json_name = "PropertyFilter";
    // Pairs each JSON key with a pointer to its member. The compiler does not tie this tuple to
    // the member list: a member added above but not here would count in operator== yet be absent
    // from the JSON. The return type is deduced, so the body has to stay visible in the header.
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = PropertyFilter;
        return std::tuple{field("key", &T::key), field("value", &T::value)};
    }
};

// Unset members mean the caller said nothing about that criterion, which is why each one is
// optional rather than holding a default. The record cannot tell whether a combination makes
// sense; that falls to the code that runs the query.
struct SearchQuery {
    std::optional<std::string> fts;
    // Has three states: unset, an empty list, and a filled list. Unset and empty compare as
    // different, and so do the same tags in another order.
    std::optional<std::vector<std::string>> tags;
    std::optional<PropertyFilter> property;
    std::optional<BlockKind> kind;
    std::optional<std::string> page_kind;
    // No default or upper bound is set here, and an explicit 0 is not the same as unset.
    std::optional<std::uint32_t> limit;

    friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
    static constexpr std::string_view json_name = "SearchQuery";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = SearchQuery;
        return std::tuple{field("fts", &T::fts),   field("tags", &T::tags),
                          field("property", &T::property), field("kind", &T::kind),
                          field("page_kind", &T::page_kind), field("limit", &T::limit)};
    }
};

// Repeats the criteria of SearchQuery and adds two switches for the kinds of result. The types are
// unrelated to the compiler, so a criterion added to one has to be added by hand to the other, in
// both the members and json_fields.
struct UnifiedSearchQuery {
    std::optional<std::string> fts;
    std::optional<std::vector<std::string>> tags;
    std::optional<PropertyFilter> property;
    std::optional<BlockKind> kind;
    std::optional<std::string> page_kind;
    std::optional<std::uint32_t> limit;
    // Test the value, not just the presence: a plain "if (q.include_pages)" is true for a stored
    // false, because it only asks whether the optional is set. Something like value_or is needed
    // to turn the unset case into a decision.
    std::optional<bool> include_pages;
    std::optional<bool> include_blocks;

    friend bool operator==(const UnifiedSearchQuery&, const UnifiedSearchQuery&) = default;
    static constexpr std::string_view json_name = "UnifiedSearchQuery";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = UnifiedSearchQuery;
        return std::tuple{field("fts", &T::fts),
                          field("tags", &T::tags),
                          field("property", &T::property),
                          field("kind", &T::kind),
                          field("page_kind", &T::page_kind),
                          field("limit", &T::limit),
                          field("include_pages", &T::include_pages),
                          field("include_blocks", &T::include_blocks)};
    }
};

// Carries the block itself plus facts about its page and surroundings, so that a result can be
// shown without a second lookup. It has no operator==, which also affects the records that contain
// it.
struct SearchHit {
    Block block;
    std::string page_title;
    std::optional<std::string> page_kind;
    // A plain string here but an optional in GraphNode, so a hit can express "no state" only as an
    // empty text.
    std::string verification;
    bool review_risk = false;
    std::optional<std::string> parent_heading;
    std::uint32_t src_line = 0;
    std::uint32_t props_count = 0;
    std::uint32_t refs_count = 0;
    double score = 0;
    std::vector<std::string> highlights;

    static constexpr std::string_view json_name = "SearchHit";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = SearchHit;
        return std::tuple{field("block", &T::block),
                          field("page_title", &T::page_title),
                          field("page_kind", &T::page_kind),
                          field("verification", &T::verification),
                          field("review_risk", &T::review_risk),
                          field("parent_heading", &T::parent_heading),
                          field("src_line", &T::src_line),
                          field("props_count", &T::props_count),
                          field("refs_count", &T::refs_count),
                          field("score", &T::score),
                          field("highlights", &T::highlights)};
    }
};

// Pages and block hits stay in two lists, each with its own order; nothing here ranks a page
// against a block. A defaulted operator== would be deleted as long as SearchHit has none.
struct SearchResults {
    std::vector<Page> pages;
    std::vector<SearchHit> blocks;

    static constexpr std::string_view json_name = "SearchResults";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = SearchResults;
        return std::tuple{field("pages", &T::pages), field("blocks", &T::blocks)};
    }
};

struct Backlink {
    Block src_block;
    std::string page_title;
    // BlockRef is only the initial value. A producer that forgets to set the kind yields a record
    // that looks like a real block reference.
    RefKind kind = RefKind::BlockRef;
    std::string raw_text;

    // The JSON name differs from the C++ name. Aligning it with the struct would change the name
    // given to the JSON layer, so treat the two as independent.
    static constexpr std::string_view json_name = "BacklinkHit";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Backlink;
        return std::tuple{field("src_block", &T::src_block), field("page_title", &T::page_title),
                          field("kind", &T::kind), field("raw_text", &T::raw_text)};
    }
};

struct GraphNode {
    std::string id;
    std::string label;
    // Free text, unlike the RefKind enum in Backlink, so the compiler does not catch a misspelt
    // kind.
    std::string kind;
    std::optional<std::string> verification;
    bool review_risk = false;

    friend bool operator==(const GraphNode&, const GraphNode&) = default;
    static constexpr std::string_view json_name = "GraphNode";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = GraphNode;
        return std::tuple{field("id", &T::id), field("label", &T::label), field("kind", &T::kind),
                          field("verification", &T::verification), field("review_risk", &T::review_risk)};
    }
};

// Edges refer to their ends by string. The origin members are optional because an edge may exist
// without one source line to point at, and a reader has to handle each of them being unset.
struct GraphEdge {
    std::string source;
    std::string target;
    std::string kind;
    std::optional<std::string> raw_text;
    std::optional<std::string> src_block_id;
    std::optional<std::string> src_page;
    std::optional<std::uint32_t> src_line;

    // The origin counts in the comparison: two edges with the same source, target and kind but
    // src_line 4 and 9 are different edges. Code that wants one edge per pair of nodes has to
    // compare only the ends.
    friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
    static constexpr std::string_view json_name = "GraphEdge";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = GraphEdge;
        return std::tuple{field("source", &T::source),         field("target", &T::target),
                          field("kind", &T::kind),             field("raw_text", &T::raw_text),
                          field("src_block_id", &T::src_block_id), field("src_page", &T::src_page),
                          field("src_line", &T::src_line)};
    }
};

// Nothing in this type ties an edge's source or target to the id of a listed node. Code that
// filters nodes has to deal with the edges that touched them as well.
struct WikiGraph {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;

    static constexpr std::string_view json_name = "WikiGraph";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiGraph;
        return std::tuple{field("nodes", &T::nodes), field("edges", &T::edges)};
    }
};

// Counters start at 0 and none is derived from another, so whoever fills the record must set each
// one and keep them consistent.
struct WikiStats {
    std::uint32_t pages = 0;
    std::uint32_t blocks = 0;
    std::uint32_t refs = 0;
    std::uint32_t dead_refs = 0;
    std::uint32_t unanchored_pages = 0;
    std::uint32_t daily = 0;
    std::uint32_t concepts = 0;
    std::uint32_t sources = 0;
    std::uint32_t generic = 0;
    std::uint32_t raw = 0;

    friend bool operator==(const WikiStats&, const WikiStats&) = default;
    static constexpr std::string_view json_name = "WikiStats";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiStats;
        return std::tuple{field("pages", &T::pages),       field("blocks", &T::blocks),
                          field("refs", &T::refs),         field("dead_refs", &T::dead_refs),
                          field("unanchored_pages", &T::unanchored_pages), field("daily", &T::daily),
                          field("concepts", &T::concepts), field("sources", &T::sources),
                          field("generic", &T::generic),   field("raw", &T::raw)};
    }
};

struct AttachmentInfo {
    std::string name;
    std::string relative_path;
    // 64 bits wide, unlike the 32-bit counters in this header, because a file may be larger than 4
    // GiB.
    std::uint64_t size_bytes = 0;
    bool referenced = false;

    friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
    static constexpr std::string_view json_name = "AttachmentInfo";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = AttachmentInfo;
        return std::tuple{field("name", &T::name), field("relative_path", &T::relative_path),
                          field("size_bytes", &T::size_bytes), field("referenced", &T::referenced)};
    }
};

// The health report and its findings.

struct DeadRef {
    // Plain strings and a plain line number, where GraphEdge has optionals: a finding is expected
    // to name where it was found.
    std::string src_block_id;
    std::string src_page;
    std::uint32_t src_line = 0;
    std::string target;
    RefKind kind = RefKind::BlockRef;
    std::string raw_text;

    friend bool operator==(const DeadRef&, const DeadRef&) = default;
    static constexpr std::string_view json_name = "DeadRef";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = DeadRef;
        return std::tuple{field("src_block_id", &T::src_block_id), field("src_page", &T::src_page),
                          field("src_line", &T::src_line),         field("target", &T::target),
                          field("kind", &T::kind),                 field("raw_text", &T::raw_text)};
    }
};

struct AmbiguousLink {
    std::string src_block_id;
    std::string src_page;
    std::uint32_t src_line = 0;
    std::string target;
    // Order counts in operator==, so the same candidates listed as a, b and as b, a make two
    // unequal findings.
    std::vector<std::string> candidates;
    std::string raw_text;

    friend bool operator==(const AmbiguousLink&, const AmbiguousLink&) = default;
    static constexpr std::string_view json_name = "AmbiguousLink";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = AmbiguousLink;
        return std::tuple{field("src_block_id", &T::src_block_id), field("src_page", &T::src_page),
                          field("src_line", &T::src_line),         field("target", &T::target),
                          field("candidates", &T::candidates),     field("raw_text", &T::raw_text)};
    }
};

struct AnchorLocation {
    std::string page;
    // The initial 0 lies outside the 1-based lines that anchors_in_text reports, so it can be told
    // apart from a line found there.
    std::uint32_t line = 0;

    friend bool operator==(const AnchorLocation&, const AnchorLocation&) = default;
    static constexpr std::string_view json_name = "AnchorLocation";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = AnchorLocation;
        return std::tuple{field("page", &T::page), field("line", &T::line)};
    }
};

struct DuplicateAnchor {
    std::string id;
    std::vector<AnchorLocation> locations;

    friend bool operator==(const DuplicateAnchor&, const DuplicateAnchor&) = default;
    static constexpr std::string_view json_name = "DuplicateAnchor";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = DuplicateAnchor;
        return std::tuple{field("id", &T::id), field("locations", &T::locations)};
    }
};

// maintenance_plan receives only this report, so whatever a planned step needs must be reachable
// from these lists. They are independent of each other, and the same block may stand in more than
// one.
struct WikiHealthReport {
    // The key "dead_refs" is an array of findings here but a number in WikiStats, and
    // "unanchored_pages" differs in the same way. A JSON reader must know which record it holds.
    std::vector<DeadRef> dead_refs;
    std::vector<Block> orphans;
    std::vector<DuplicateAnchor> duplicate_anchors;
    std::vector<AmbiguousLink> ambiguous_links;
    std::vector<Page> unanchored_pages;
    std::vector<Block> flagged_blocks;
    std::vector<Block> rejected_blocks;

    // Relies on Block and Page being comparable. WikiWorkflowReport holds an optional
    // WikiHealthReport and defaults its own comparison, so dropping this operator would break that
    // one too.
    friend bool operator==(const WikiHealthReport&, const WikiHealthReport&) = default;
    static constexpr std::string_view json_name = "WikiHealthReport";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiHealthReport;
        return std::tuple{field("dead_refs", &T::dead_refs),
                          field("orphans", &T::orphans),
                          field("duplicate_anchors", &T::duplicate_anchors),
                          field("ambiguous_links", &T::ambiguous_links),
                          field("unanchored_pages", &T::unanchored_pages),
                          field("flagged_blocks", &T::flagged_blocks),
                          field("rejected_blocks", &T::rejected_blocks)};
    }
};

namespace query {

// The attachments folder of a page: "<root>/<folder of the page>/<stem>.assets".
std::filesystem::path assets_dir(const std::filesystem::path& root, std::string_view page_id);
// The page text mentions the file name (a byte-wise substring).
bool mentions_attachment(std::string_view page_text, std::string_view name);
// The anchors of one page text outside "[[...]]" links, as (id, 1-based line).
std::vector<std::pair<std::string, std::uint32_t>> anchors_in_text(std::string_view text);

}  // namespace query

}  // namespace mavo_ai_core::wiki
