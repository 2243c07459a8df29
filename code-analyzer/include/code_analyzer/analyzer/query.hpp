#pragma once
// Read-only queries over a finished analysis: the symbol list, the shared
// name test, definitions and references with paging, and the call graph
// walk around one symbol.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <variant>
#include <vector>

#include "code_analyzer/analyzer/model.hpp"
#include "code_analyzer/analyzer/pipeline.hpp"
#include "mavo_base/json/json.hpp"

namespace code_analyzer::analyzer {

using mavo_base::json::Value;

struct SymbolInfo {
    std::string name;
    std::string kind;  // "function" or "class"
    std::string file;
    std::uint64_t line = 0;
    std::optional<std::vector<std::string>> params;
    std::optional<std::string> owner;  // a method's class or receiver type
    bool operator==(const SymbolInfo&) const = default;
    static constexpr std::string_view json_name = "SymbolInfo";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = SymbolInfo;
        return std::tuple{field("name", &T::name), field("kind", &T::kind), field("file", &T::file),
                          field("line", &T::line), field("params", &T::params).omit_when_none(),
                          field("owner", &T::owner).omit_when_none()};
    }
};

struct ReferenceInfo {
    std::string file;
    std::optional<std::uint64_t> line;  // written as null when absent
    std::string kind;                   // "call" or "import"
    std::string from;
    std::string to;
    bool operator==(const ReferenceInfo&) const = default;
    static constexpr std::string_view json_name = "ReferenceInfo";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ReferenceInfo;
        return std::tuple{field("file", &T::file), field("line", &T::line), field("kind", &T::kind),
                          field("from", &T::from), field("to", &T::to)};
    }
};

struct Pagination {
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::uint64_t returned = 0;
    std::uint64_t total = 0;
    bool has_more = false;
    std::optional<std::uint64_t> next_offset;
    bool operator==(const Pagination&) const = default;
    static constexpr std::string_view json_name = "Pagination";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Pagination;
        return std::tuple{field("offset", &T::offset),     field("limit", &T::limit),
                          field("returned", &T::returned), field("total", &T::total),
                          field("has_more", &T::has_more), field("next_offset", &T::next_offset).omit_when_none()};
    }
};

// The paging rule shared by every paged action; offset + returned saturates.
Pagination make_pagination(std::uint64_t offset, std::uint64_t limit, std::uint64_t returned, std::uint64_t total);

template <class Item>
struct QueryResult {
    std::string schema_version{kSchemaVersion};
    std::uint64_t total_matches = 0;
    std::uint64_t returned = 0;
    Pagination pagination;
    std::vector<Item> items;
    static constexpr std::string_view json_name = "QueryResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = QueryResult;
        return std::tuple{field("schema_version", &T::schema_version), field("total_matches", &T::total_matches),
                          field("returned", &T::returned), field("pagination", &T::pagination),
                          field("items", &T::items)};
    }
};

// The name test: exact compares the whole name or its part after the last
// "::"; otherwise the lower-cased query is looked for in the lower-cased name.
bool symbol_matches(std::string_view name, std::string_view query, bool exact);

// Functions then classes, in stored order; "impl@" blocks are left out.
std::vector<SymbolInfo> collect_symbols(const AnalysisOutput& analysis);
// Those for which keep(name, kind) holds, the others never copied.
std::vector<SymbolInfo> collect_symbols(const AnalysisOutput& analysis,
                                        const std::function<bool(std::string_view name, std::string_view kind)>& keep);

std::vector<SymbolInfo> filter_definitions(std::vector<SymbolInfo> symbols, std::string_view symbol, const Value& args);

// Stable sorts: symbols by (file, line); references by (file, line) with an
// absent line first.
void sort_symbols(std::vector<SymbolInfo>& items);
void sort_references(std::vector<ReferenceInfo>& items);

QueryResult<SymbolInfo> page_symbols(const std::vector<SymbolInfo>& items, std::uint64_t offset, std::uint64_t limit);
QueryResult<ReferenceInfo> page_references(const std::vector<ReferenceInfo>& items, std::uint64_t offset,
                                           std::uint64_t limit);

// The three actions over an analysis and the tool's argument object.
QueryResult<SymbolInfo> symbols_action(const AnalysisOutput& analysis, const Value& args);
std::expected<QueryResult<SymbolInfo>, AnalyzerError> definitions_action(const AnalysisOutput& analysis,
                                                                         const Value& args);
std::expected<QueryResult<ReferenceInfo>, AnalyzerError> references_action(const AnalysisOutput& analysis,
                                                                           const Value& args);

// Texts sorted in byte order, each once.
std::vector<std::string> collect_sorted_unique(std::vector<std::string> texts);
// The query's terms: runs of ASCII letters, digits and "_" at least 2 bytes
// long, lower-cased, sorted and each kept once.
std::vector<std::string> collect_sorted_unique_terms(std::string_view query);

enum class CallDirection { Incoming, Outgoing, Both };
std::string_view direction_name(CallDirection d);
CallDirection direction_arg(const Value& args);

struct CallGraphResult {
    std::string schema_version{kSchemaVersion};
    std::string root;
    std::string direction;
    std::uint64_t depth = 0;
    std::uint64_t total_edges = 0;
    std::uint64_t returned_edges = 0;
    Pagination pagination;
    std::vector<CallEdge> edges;
    static constexpr std::string_view json_name = "CallGraphResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = CallGraphResult;
        return std::tuple{field("schema_version", &T::schema_version), field("root", &T::root),
                          field("direction", &T::direction),           field("depth", &T::depth),
                          field("total_edges", &T::total_edges),       field("returned_edges", &T::returned_edges),
                          field("pagination", &T::pagination),         field("edges", &T::edges)};
    }
};

struct CallGraphAmbiguityResult {
    std::string schema_version{kSchemaVersion};
    bool ambiguous = true;
    std::string symbol;
    std::uint64_t candidate_count = 0;
    std::vector<std::string> candidates;
    std::string message;
    static constexpr std::string_view json_name = "CallGraphAmbiguityResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = CallGraphAmbiguityResult;
        return std::tuple{field("schema_version", &T::schema_version), field("ambiguous", &T::ambiguous),
                          field("symbol", &T::symbol),                 field("candidate_count", &T::candidate_count),
                          field("candidates", &T::candidates),         field("message", &T::message)};
    }
};

// "{from}->{to}:{type}": equal keys count as one edge.
std::string edge_key(const CallEdge& e);
std::string edge_key(const EdgeView& e);
std::vector<EdgeView> edge_views(const std::vector<CallEdge>& edges);

// One root id, or the sorted candidates when several ids pass the name test.
using RootMatch = std::variant<std::string, std::vector<std::string>>;
std::expected<RootMatch, AnalyzerError> match_call_graph_root(std::span<const EdgeView> edges,
                                                              std::string_view symbol, bool exact);
std::expected<RootMatch, AnalyzerError> match_call_graph_root(const std::vector<CallEdge>& edges,
                                                              std::string_view symbol, bool exact);
CallGraphAmbiguityResult call_graph_ambiguity(std::string_view symbol, std::vector<std::string> candidates);

struct CallGraphPage {
    std::uint64_t total = 0;
    std::vector<CallEdge> edges;
};
// Breadth-first from the root to the depth, each distinct edge once, paged
// in the order of discovery.
CallGraphPage call_graph(std::span<const EdgeView> edges, std::string_view root, CallDirection direction,
                         std::uint64_t depth, std::uint64_t offset, std::uint64_t limit);
CallGraphPage call_graph(const std::vector<CallEdge>& edges, std::string_view root, CallDirection direction,
                         std::uint64_t depth, std::uint64_t offset, std::uint64_t limit);

// The whole action: a walk result or the ambiguity answer, as a JSON value.
std::expected<Value, AnalyzerError> call_graph_action(const AnalysisOutput& analysis, const Value& args);

}  // namespace code_analyzer::analyzer
