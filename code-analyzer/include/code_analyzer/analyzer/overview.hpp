/*
 * Turns a finished AnalysisOutput into forms for reading, taking it by const reference so that it
 * is left unchanged. There are three routes: build_codebase_map condenses it into counts and short
 * lists, build_graph_document flattens it into nodes and edges, and the two report functions go
 * straight from the analysis to text. The Mermaid and DOT renderers start from the graph document,
 * not from the analysis, so the document has to be built first. The records here serialize through
 * json_fields() like those of the model, but define no equality.
 */
#pragma once
// Overviews of a finished analysis: the codebase map, the graph document
// with its Mermaid and DOT renderings, and the Markdown and HTML reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "code_analyzer/analyzer/model.hpp"
#include "code_analyzer/analyzer/query.hpp"
#include "mavo_base/text/html.hpp"

namespace code_analyzer::analyzer {

// The counts are not optional, so a 0 cannot tell an empty part of the analysis from one that was
// absent.
struct MapSummary {
    std::string path;
    std::vector<std::string> languages;
    std::uint64_t total_files = 0, total_functions = 0, total_classes = 0, total_calls = 0, total_imports = 0,
                  module_count = 0;
    static constexpr std::string_view json_name = "MapSummary";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = MapSummary;
        return std::tuple{field("path", &T::path),
                          field("languages", &T::languages),
                          field("total_files", &T::total_files),
                          field("total_functions", &T::total_functions),
                          field("total_classes", &T::total_classes),
                          field("total_calls", &T::total_calls),
                          field("total_imports", &T::total_imports),
                          field("module_count", &T::module_count)};
    }
};

struct ModuleSummary {
    std::string path;
    std::uint64_t files = 0, functions = 0, classes = 0, calls = 0;
    static constexpr std::string_view json_name = "ModuleSummary";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ModuleSummary;
        return std::tuple{field("path", &T::path), field("files", &T::files), field("functions", &T::functions),
                          field("classes", &T::classes), field("calls", &T::calls)};
    }
};

// total is stored beside the two counts and not worked out on reading, so changing incoming or
// outgoing later leaves it as it was.
struct SymbolDegree {
    std::string id, name, file, kind;
    std::uint64_t incoming = 0, outgoing = 0, total = 0;
    static constexpr std::string_view json_name = "SymbolDegree";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = SymbolDegree;
        return std::tuple{field("id", &T::id),           field("name", &T::name),         field("file", &T::file),
                          field("kind", &T::kind),       field("incoming", &T::incoming), field("outgoing", &T::outgoing),
                          field("total", &T::total)};
    }
};

// Here too total is a stored number; code that edits one of the counts must set it again.
struct FileHotspot {
    std::string file;
    std::uint64_t functions = 0, classes = 0, incoming_calls = 0, outgoing_calls = 0, total = 0;
    static constexpr std::string_view json_name = "FileHotspot";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = FileHotspot;
        return std::tuple{field("file", &T::file),
                          field("functions", &T::functions),
                          field("classes", &T::classes),
                          field("incoming_calls", &T::incoming_calls),
                          field("outgoing_calls", &T::outgoing_calls),
                          field("total", &T::total)};
    }
};

// Has one optional text for each list in CodebaseMap, under the same name, and a none leaves its
// field out. A list added to the map needs a matching member and field here to have its own note.
struct MapTruncation {
    std::optional<std::string> modules, entrypoints, core_symbols, hotspot_files, isolated_symbols;
    static constexpr std::string_view json_name = "MapTruncation";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = MapTruncation;
        return std::tuple{field("modules", &T::modules).omit_when_none(),
                          field("entrypoints", &T::entrypoints).omit_when_none(),
                          field("core_symbols", &T::core_symbols).omit_when_none(),
                          field("hotspot_files", &T::hotspot_files).omit_when_none(),
                          field("isolated_symbols", &T::isolated_symbols).omit_when_none()};
    }
};

// The lists are plain vectors without omit_when_none, so an empty one keeps its field. truncated
// is likewise a plain member: with no notes set, it is still written, as an object without
// members.
struct CodebaseMap {
    std::string schema_version{kSchemaVersion};
    MapSummary summary;
    std::vector<ModuleSummary> modules;
    std::vector<SymbolInfo> entrypoints;
    std::vector<SymbolDegree> core_symbols;
    std::vector<FileHotspot> hotspot_files;
    std::vector<SymbolInfo> isolated_symbols;
    MapTruncation truncated;
    static constexpr std::string_view json_name = "CodebaseMap";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = CodebaseMap;
        return std::tuple{field("schema_version", &T::schema_version), field("summary", &T::summary),
                          field("modules", &T::modules),               field("entrypoints", &T::entrypoints),
                          field("core_symbols", &T::core_symbols),     field("hotspot_files", &T::hotspot_files),
                          field("isolated_symbols", &T::isolated_symbols), field("truncated", &T::truncated)};
    }
};

// The directory part of a path in slash form; "." at the root.
std::string module_path(std::string_view path);
using DegreeTable = std::unordered_map<std::string, std::uint64_t>;
// The tables are const, so a degree cannot be read with operator[], which would insert a zero
// entry for an unknown key; a lookup has to allow for a symbol that is missing from one table or
// from both.
std::vector<SymbolDegree> symbol_degrees(const std::vector<SymbolInfo>& symbols, const DegreeTable& incoming,
                                         const DegreeTable& outgoing);
// The result owns its strings and lists, so it may outlive the analysis it was built from.
CodebaseMap build_codebase_map(const AnalysisOutput& analysis, std::uint64_t limit);

struct GraphDocNode {
    std::string id, label, kind, file;
    std::optional<std::uint64_t> line;  // null for a placeholder
    static constexpr std::string_view json_name = "GraphDocNode";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = GraphDocNode;
        // line has no omit_when_none, so a placeholder node comes out with "line": null and nodes
        // keep the same set of members.
        return std::tuple{field("id", &T::id), field("label", &T::label), field("kind", &T::kind),
                          field("file", &T::file), field("line", &T::line)};
    }
};

// The ends are node ids as text and there is no position, so finding the source line means going
// through the node.
struct GraphDocEdge {
    std::string from, to, kind;
    static constexpr std::string_view json_name = "GraphDocEdge";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = GraphDocEdge;
        return std::tuple{field("from", &T::from), field("to", &T::to), field("kind", &T::kind)};
    }
};

// A single flag covers both lists and does not tell whether nodes or edges were cut. Edges name
// their ends by id, so dropping a node without its edges would leave ids that no entry in nodes
// carries.
struct GraphDocument {
    std::string schema_version{kSchemaVersion};
    std::vector<GraphDocNode> nodes;
    std::vector<GraphDocEdge> edges;
    bool truncated = false;
    static constexpr std::string_view json_name = "GraphDocument";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = GraphDocument;
        return std::tuple{field("schema_version", &T::schema_version), field("nodes", &T::nodes),
                          field("edges", &T::edges), field("truncated", &T::truncated)};
    }
};

using GraphNodeTable = std::unordered_map<std::string, GraphDocNode>;
// Returns nothing; its effect is on the caller's table. The table holds one node for each id and,
// being unordered, has no dependable iteration order, so a steady output needs the nodes sorted
// after they are taken out.
void ensure_graph_node(GraphNodeTable& nodes, const std::string& from, const std::string& to);
// The two flags sit side by side, as do the two bounds, so swapped arguments compile without
// complaint; check the order at each call. Nodes and edges are bounded separately.
GraphDocument build_graph_document(const AnalysisOutput& analysis, bool include_imports, bool full,
                                   std::uint64_t max_nodes, std::uint64_t max_edges);
std::string mermaid_label(std::string_view text);
std::string mermaid_id(std::string_view id);
// Works over the whole node list, where mermaid_id sees a single id, and gives its result back
// through a table that the caller owns.
void mermaid_id_table(const std::vector<GraphDocNode>& nodes, std::unordered_map<std::string, std::string>& table);
// Has no bounds of its own: the size of the text follows from the document, so limits belong in
// the earlier build_graph_document call. The same holds for render_dot.
std::string render_mermaid(const GraphDocument& doc);
std::string render_dot(const GraphDocument& doc);
using mavo_base::text::html_escape;

std::string render_markdown_report(const AnalysisOutput& analysis, std::uint64_t limit);
// Names, paths and docstrings from source code can contain angle brackets and ampersands, so they
// need html_escape before they go into the page; the using declaration above brings it into this
// namespace.
std::string render_html_report(const AnalysisOutput& analysis, std::uint64_t limit);

}  // namespace code_analyzer::analyzer
