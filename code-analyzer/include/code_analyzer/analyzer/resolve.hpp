#pragma once
// Call targets: which definition of the project a call edge reaches, decided
// on the texts of ids, files, names and imports alone (never the file
// system), and the resolve pass over every call edge of an analysis.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "code_analyzer/analyzer/model.hpp"
#include "code_analyzer/analyzer/query.hpp"

namespace code_analyzer::analyzer {

struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept;
};

// One definition as the resolver reads it: views into the records the index
// was built from.
struct IndexedSymbol {
    std::string_view name;
    std::string_view kind;  // "function" or "class"
    std::string_view file;
    std::optional<std::string_view> owner;
};

// Read-only tables over one analysis. Values index `symbols`. The name
// tables hold what a bare name can reach (functions and classes without an
// owner); methods with an owner are filed apart, by file, by owner and by
// name. Keys and symbols are views into the analysis (or into `owned`, the
// symbols the index was given) and into the import edges, which must
// outlive the index: on a large tree owned copies of every name cost more
// than the analysis's own records. Moving keeps the views valid (the owned
// lists move their storage); a copy would not, so there is none.
struct ResolverIndex {
    ResolverIndex() = default;
    ResolverIndex(const ResolverIndex&) = delete;
    ResolverIndex& operator=(const ResolverIndex&) = delete;
    ResolverIndex(ResolverIndex&&) = default;
    ResolverIndex& operator=(ResolverIndex&&) = default;

    std::vector<SymbolInfo> owned;
    // Slash forms of names written with backslashes.
    std::deque<std::string> slashed;
    std::vector<IndexedSymbol> symbols;
    // (file, name) of every id, and of its slash form when it differs.
    std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> by_id;
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_name;
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::uint32_t, PairHash> by_file_name;
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::uint32_t, PairHash> methods_by_file_name;
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::vector<std::uint32_t>, PairHash>
        methods_by_owner_name;
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> methods_by_name;
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::vector<std::string_view>, PairHash>
        imports_by_file_name;
    std::unordered_map<std::string_view, std::vector<std::string_view>> imports_by_file;
};

struct Resolved {
    std::string resolved_to;
    std::string resolution;
    std::string confidence;
    bool operator==(const Resolved&) const = default;
};
struct Ambiguous {
    std::vector<std::string> candidates;
    bool operator==(const Ambiguous&) const = default;
};
struct Unresolved {
    bool operator==(const Unresolved&) const = default;
};
using CallResolution = std::variant<Resolved, Ambiguous, Unresolved>;

// The index keeps the symbols; `imports` must outlive it.
ResolverIndex build_resolver_index(std::vector<SymbolInfo> symbols, const std::vector<ImportEdge>& imports);
// The index over an analysis's own records (collect_symbols' list, without
// copies); the analysis must outlive it.
ResolverIndex build_resolver_index(const AnalysisOutput& analysis);
CallResolution resolve_call(const ResolverIndex& index, const CallEdge& edge);

// Every backslash as "/".
std::string slash_form(std::string_view s);
// After the last ".", before the first "(", trimmed.
std::string simple_name(std::string_view text);
// The called name and its qualifier segments.
std::pair<std::string, std::vector<std::string>> split_callee(std::string_view to, std::string_view file);
const IndexedSymbol* match_path_suffix(const ResolverIndex& index, const std::vector<std::string>& qualifier,
                                    std::string_view name);
std::vector<std::string> module_source_paths(std::string_view file, const std::vector<std::string>& segments);
std::vector<std::string> relative_script_paths(std::string_view file, std::string_view module);
std::vector<std::string> dotted_module_paths(std::string_view file, std::string_view module);
bool module_file_matches(std::string_view file, std::string_view module);
bool path_suffix_matches(std::string_view file, std::string_view path);

struct ResolveSummary {
    std::uint64_t total_calls = 0;
    std::uint64_t resolved = 0;
    std::uint64_t ambiguous = 0;
    std::uint64_t unresolved = 0;
    bool operator==(const ResolveSummary&) const = default;
    static constexpr std::string_view json_name = "ResolveSummary";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ResolveSummary;
        return std::tuple{field("total_calls", &T::total_calls), field("resolved", &T::resolved),
                          field("ambiguous", &T::ambiguous), field("unresolved", &T::unresolved)};
    }
};

struct ResolvedCallEdge {
    std::string from;
    std::string original_to;
    std::string resolved_to;
    std::string edge_type;
    std::string resolution;
    std::string confidence;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> col;
    static constexpr std::string_view json_name = "ResolvedCallEdge";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ResolvedCallEdge;
        return std::tuple{field("from", &T::from),           field("original_to", &T::original_to),
                          field("resolved_to", &T::resolved_to), field("edge_type", &T::edge_type),
                          field("resolution", &T::resolution), field("confidence", &T::confidence),
                          field("line", &T::line),           field("col", &T::col)};
    }
};

struct AmbiguousCallEdge {
    std::string from;
    std::string original_to;
    std::vector<std::string> candidates;
    std::string edge_type;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> col;
    static constexpr std::string_view json_name = "AmbiguousCallEdge";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = AmbiguousCallEdge;
        return std::tuple{field("from", &T::from),         field("original_to", &T::original_to),
                          field("candidates", &T::candidates), field("edge_type", &T::edge_type),
                          field("line", &T::line),         field("col", &T::col)};
    }
};

struct UnresolvedCallEdge {
    std::string from;
    std::string original_to;
    std::string edge_type;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> col;
    static constexpr std::string_view json_name = "UnresolvedCallEdge";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = UnresolvedCallEdge;
        return std::tuple{field("from", &T::from), field("original_to", &T::original_to),
                          field("edge_type", &T::edge_type), field("line", &T::line), field("col", &T::col)};
    }
};

struct ResolveTruncation {
    std::optional<std::string> resolved_edges;
    std::optional<std::string> ambiguous_edges;
    std::optional<std::string> unresolved_edges;
    static constexpr std::string_view json_name = "ResolveTruncation";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ResolveTruncation;
        return std::tuple{field("resolved_edges", &T::resolved_edges).omit_when_none(),
                          field("ambiguous_edges", &T::ambiguous_edges).omit_when_none(),
                          field("unresolved_edges", &T::unresolved_edges).omit_when_none()};
    }
};

struct ResolveOutput {
    std::string schema_version{kSchemaVersion};
    ResolveSummary summary;
    std::vector<ResolvedCallEdge> resolved_edges;
    std::vector<AmbiguousCallEdge> ambiguous_edges;
    std::vector<UnresolvedCallEdge> unresolved_edges;
    ResolveTruncation truncated;
    static constexpr std::string_view json_name = "ResolveOutput";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ResolveOutput;
        return std::tuple{field("schema_version", &T::schema_version), field("summary", &T::summary),
                          field("resolved_edges", &T::resolved_edges), field("ambiguous_edges", &T::ambiguous_edges),
                          field("unresolved_edges", &T::unresolved_edges), field("truncated", &T::truncated)};
    }
};

// The answer's edges are resolved again with their candidates once the
// edges it keeps are known; the others are only counted.
ResolveOutput resolve_calls(const AnalysisOutput& analysis, std::uint64_t limit, bool full);
// The counts of resolve_calls alone.
ResolveSummary resolve_summary(const AnalysisOutput& analysis);
// The call edges with each resolved target in place of the callee text,
// sorted by (from, to, type), neighbours equal up to the line dropped. The
// edges are views into the analysis (which must outlive them) and into
// `targets`, each resolved target's id written once: on a large tree copies
// of every edge cost as much as the analysis's own. Moving keeps the views
// valid; a copy would not, so there is none.
struct ResolvedEdges {
    ResolvedEdges() = default;
    ResolvedEdges(const ResolvedEdges&) = delete;
    ResolvedEdges& operator=(const ResolvedEdges&) = delete;
    ResolvedEdges(ResolvedEdges&&) = default;
    ResolvedEdges& operator=(ResolvedEdges&&) = default;

    std::deque<std::string> targets;
    std::vector<EdgeView> edges;

    std::size_t size() const { return edges.size(); }
    bool empty() const { return edges.empty(); }
    const EdgeView& operator[](std::size_t i) const { return edges[i]; }
    auto begin() const { return edges.begin(); }
    auto end() const { return edges.end(); }
};
ResolvedEdges resolved_edges(const AnalysisOutput& analysis);

}  // namespace code_analyzer::analyzer
