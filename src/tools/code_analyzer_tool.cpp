/*
 * Runs a source code analyzer on behalf of an agent and returns its JSON answer as one text block.
 * A call is checked against the accepted actions, rewritten by normalize_input into the form the
 * analyzer expects, and passed to run_action together with the cache and write limits of its
 * place. For impact, the answer is then cut down to one root or replaced by a list of candidates.
 * The two narrowing steps read the normalized input, not the caller's arguments, so normalization
 * has to come first. The coroutine entry points move this blocking work off the runtime workers,
 * and the cancellable one adds a stop check and throttled progress.
 */
#include "src/tools/code_analyzer_tool.hpp"

#include "mavo_ai_core/path_utils.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "code_analyzer/analyzer/entry.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/json/writer.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_agent_lib::tools {

namespace {

namespace t = mavo_ai_core::tools;
using mavo_base::text::trim;

// The model picks its actions and arguments from this text, so what it promises has to stay in
// step with normalize_input. For example, it forbids query with analyze, and normalize_input
// erases query for that action.
constexpr std::string_view kDescription =
    R"~(Analyze code structure with tree-sitter before reading files. Actions mirror the code-analyzer CLI: analyze, symbols, definitions, references, call_graph, graph, impact, map, resolve, review, context, and report. For project overview, use action=map first; map already includes modules, entrypoints, core_symbols, hotspot_files, and summary, so if the user explicitly asks for map or a compact overview, call map once and summarize it without following up with symbols/analyze unless the user asks for deeper detail. Use symbols for requests to list code symbols, project symbols, structural symbols, functions, or classes; Chinese requests like `列出项目符号` mean action=symbols, not map. For paged symbol listing, pass limit and offset, starting with offset=0 for the first page, and report pagination.has_more/next_offset from the result. Use graph, not map, when the user asks for call relationships, call chains, dependency relationships, call graph, dependency graph, relationship graph, compact graph summary, or Chinese requests like `调用关系`, `调用链`, `依赖关系`; request format=json with small max_nodes/max_edges, then summarize key nodes and edges rather than printing DOT, Mermaid, or raw JSON. Map is only an overview and must not be used alone to infer concrete call chains. Use review for risk assessment and impact for affected callers/files/tests; when review and impact summaries already answer risk and test focus, answer directly without reading source files unless the user asks for source-level evidence. Use impact for change impact; when the user mentions both a file and a symbol, pass both file and symbol so impact can target the exact root in that file rather than same-name symbols elsewhere. For re-export, public API, shared library, crate boundary, or exported API impact questions, do not rely on impact inside only the exporting crate; also search known workspace consumers for fully qualified paths and exported names. Classify a caller as affected by a re-export only when the call/import path goes through the re-export path. Direct calls to the underlying shared crate, internal module paths, or unrelated same-name functions are not affected by that re-export. Distinguish internal callers, CLI entrypoints, external crate callers, and direct shared-crate callers. Use resolve when the user asks whether call edges resolve to real definitions, asks to verify concrete call-edge targets, or asks for resolved/ambiguous/unresolved calls; do not infer resolution from references unless resolve is insufficient. Use analyze/report with full=false for broader reports. Use symbols for structural symbols, currently functions and classes, not local variables. Use query with symbols/context searches; use symbol/root with definitions, references, call_graph, and impact. When the user names a language such as Rust, Python, TypeScript, JavaScript, or Go, you must pass langs/languages to restrict analysis to that language. When the user names an exact symbol, answer only for that exact symbol name; do not expand to sibling or utility-like symbols unless the user explicitly asks for related symbols. Do not use query with analyze. Prefer targeted actions with limits to keep agent output compact, and read source files only after the analyzer identifies relevant files or lines.)~";

// Shown to the model as the description of the action parameter alone, apart from the tool
// description. A change to how actions are chosen usually has to be made in both texts.
constexpr std::string_view kActionGuide =
    R"~(CLI-aligned analyzer action. Use symbols, not map, when the user asks to list code symbols, project symbols, structural symbols, functions, or classes; Chinese `列出项目符号` means action=symbols. For paged symbol listing such as `每次只返回 2 个` or `第一页`, call action=symbols with limit and offset=0, then answer from pagination.has_more and pagination.next_offset. Use graph, not map, for call relationships, call chains, dependency relationships, call graph, dependency graph, relationship graph, graph summary, or visualization requests; Chinese `调用关系`, `调用链`, and `依赖关系` mean action=graph. Keep format=json with small max_nodes/max_edges and summarize key nodes/edges instead of printing DOT, Mermaid, or raw JSON. Use map for project overviews; map returns modules, entrypoints, core_symbols, hotspot_files, isolated_symbols, and summary. When the user asks for map, overview, modules, entry points, core symbols, hotspots, or limited-size output, one map call is usually sufficient; summarize that result instead of adding symbols/analyze. Do not answer concrete call-chain questions from map alone; call graph first. Use review for risk level/reasons and impact for affected callers/files/tests; after review+impact, answer risk and test-focus questions directly instead of reading source files unless source evidence is requested. For impact, if the user mentions a file and a symbol, pass both file and symbol; do not send only symbol for file-scoped questions. For re-export/public API/shared library/crate boundary impact questions, inspect the exporting crate and also search workspace consumers for fully qualified paths and exported names; a single-crate impact result is not enough to decide external entrypoints. Classify re-export impact by full call/import path: only calls through the re-export path are affected; direct shared-crate calls, internal module calls, and same-name symbols are not. Use resolve for call-edge resolution, real-definition verification, and resolved/ambiguous/unresolved call analysis; for concrete call-edge target questions, call resolve first. Use analyze/report with full=false for broader reports; use symbols/definitions/references/call_graph/context for targeted navigation over structural symbols. Current symbol kinds are function and class; do not describe symbols as local variables. If the user names a language, you must pass langs/languages for that language before using symbols, definitions, references, call_graph, context, impact, review, resolve, or graph. If the user names an exact symbol, use that exact symbol and do not call references/call_graph for different sibling symbols. Do not use action=compact. Do not use analyze with query; use symbols or context for searches.)~";

// Used when the analyzer itself reports that it was cancelled. Callers of execute_cancellable get
// the aborted error instead, because that method looks at the token before it looks at the result.
constexpr std::string_view kStoppedText = "code_analyzer was stopped";

constexpr std::string_view kAmbiguityMessage =
    "impact with only symbol matched multiple roots; retry with file, roots, or langs to target one symbol";

// A member set to null still counts as present. The defaults in normalize_input that are guarded
// by this check therefore leave an explicit null as the caller sent it.
bool has(const Value& v, std::string_view key) { return v.is_object() && v.contains(std::string(key)); }

// The pointer refers into v and is valid only as long as v lives and that member is not removed or
// moved. Null means that v is not an object or lacks the key; a member holding JSON null gives a
// non-null pointer.
const Value* get(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
}

// A member of another type reads the same as a missing one, so callers need no separate type check
// but also cannot tell the two apart.
std::optional<std::string> str(const Value& v, std::string_view key) {
    const Value* m = get(v, key);
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

// A string of nothing but whitespace counts as missing. That keeps a blank symbol or file from
// being built into a root id such as "::foo".
std::optional<std::string> trimmed_nonempty(const Value& v, std::string_view key) {
    auto s = str(v, key);
    if (!s) return std::nullopt;
    std::string out(trim(*s));
    if (out.empty()) return std::nullopt;
    return out;
}

// Anything but an array, including a missing member, counts as 0, so the summary can be filled
// without checking each list first.
std::size_t list_len(const Value& v, std::string_view key) {
    const Value* m = get(v, key);
    return m && m->is_array() ? m->size() : 0;
}

// The file made relative to the project when it lies under it.
std::string relative_root_file(const std::string& file, const Value& input) {
    // Works on the path text alone, component by component, without touching the disk. With path
    // "/w/app", the file "/w/app/src/a.rs" gives "src/a.rs". The file "/w/apple/a.rs" comes back
    // unchanged, because "apple" and "app" differ as whole components even though one is a prefix
    // of the other.
    std::filesystem::path f(file);
    auto project = str(input, "path");
    if (!f.is_absolute() || !project) return file;
    std::filesystem::path p(*project);
    auto fi = f.begin();
    for (auto pi = p.begin(); pi != p.end(); ++pi, ++fi) {
        // A project path written "/w/app/" iterates as "/", "w", "app" and an empty last
        // component. That last one must not be compared, or it would fail to match "src" and the
        // file would wrongly seem to lie outside the project.
        if (pi->empty() && std::next(pi) == p.end()) break;  // trailing separator
        if (fi == f.end() || *fi != *pi) return file;
    }
    // At this point every project component has matched, so whatever fi has not yet passed is the
    // part below the project.
    std::filesystem::path rest;
    for (; fi != f.end(); ++fi) rest /= *fi;
    return rest.string();
}

// Holds one action more than the schema offers: "compact" is accepted here and turned into "map"
// by normalize_input. An action added to the schema has to be added here too, or run refuses it
// before normalization.
constexpr std::array<std::string_view, 13> kAccepted = {"map",     "graph",   "impact",  "review",     "report",
                                                        "compact", "analyze", "symbols", "resolve",    "context",
                                                        "references", "call_graph", "definitions"};

}  // namespace

std::string CodeAnalyzerTool::description() const { return std::string(kDescription); }

Value CodeAnalyzerTool::parameters() const {
    Value props = Value::object();
    // The enum leaves out "compact", so the model is not offered it, although run still takes it.
    props["action"] = Value{{"type", "string"}, {"description", std::string(kActionGuide)}, {"enum", Value::array({"analyze", "symbols", "definitions", "references", "call_graph", "graph", "impact", "map", "resolve", "review", "context", "report"})}};
    props["path"] = Value{{"type", "string"}, {"description", R"~(Project or directory path to analyze. Required for all actions.)~"}};
    // When it is missing, normalize_input sets 25 for symbols, definitions, references, call_graph
    // and context; other actions get no default limit.
    props["limit"] = Value{{"type", "integer"}, {"description", R"~(Maximum returned items for list-style actions. Keep this small for agent use.)~"}};
    props["offset"] = Value{{"type", "integer"}, {"description", R"~(Number of matching items to skip for paged list-style actions. Use pagination.next_offset from a previous result.)~"}};
    props["query"] = Value{{"type", "string"}, {"description", R"~(Search text for structural symbols or context only. Required for context unless symbol is provided as a shorthand. It is ignored by analyze, so use symbols/context instead when searching.)~"}};
    props["symbol"] = Value{{"type", "string"}, {"description", R"~(Structural symbol name for definitions, references, call_graph, or impact. Current symbol kinds are function and class. For context searches, prefer query; symbol is accepted as a shorthand. Treat symbol as exact user intent; do not substitute or add sibling symbols.)~"}};
    props["symbols"] = Value{{"type", "array"}, {"description", R"~(Multiple root symbols for impact or review-style analysis.)~"}, {"items", Value{{"type", "string"}}}};
    // Copied into symbol for call_graph, but only when symbol is absent; if both are given, symbol
    // stands.
    props["root"] = Value{{"type", "string"}, {"description", R"~(Alias for symbol when action is call_graph.)~"}};
    props["roots"] = Value{{"type", "array"}, {"description", R"~(Root symbol ids or names for graph/impact analysis.)~"}, {"items", Value{{"type", "string"}}}};
    props["kind"] = Value{{"type", "string"}, {"description", R"~(Structural symbol kind filter. Current stable kinds are function and class; variable-level symbol extraction is not promised.)~"}, {"enum", Value::array({"all", "function", "class"})}};
    props["exact"] = Value{{"type", "boolean"}, {"description", R"~(Require exact symbol match. Use true when the user names a concrete symbol.)~"}};
    props["direction"] = Value{{"type", "string"}, {"description", R"~(Call graph direction.)~"}, {"enum", Value::array({"outgoing", "incoming", "both"})}};
    props["depth"] = Value{{"type", "integer"}, {"description", R"~(Traversal depth for call_graph, graph, or impact.)~"}};
    props["include_imports"] = Value{{"type", "boolean"}, {"description", R"~(Include import references where supported.)~"}};
    props["include_calls"] = Value{{"type", "boolean"}, {"description", R"~(Include call references where supported.)~"}};
    props["file"] = Value{{"type", "string"}, {"description", R"~(Changed file or root file for impact/review.)~"}};
    props["files"] = Value{{"type", "array"}, {"description", R"~(Changed files for impact/review.)~"}, {"items", Value{{"type", "string"}}}};
    props["diff"] = Value{{"type", "string"}, {"description", R"~(Git diff text for impact/review.)~"}};
    props["git_ref"] = Value{{"type", "string"}, {"description", R"~(Git reference to diff against for impact/review.)~"}};
    props["languages"] = Value{{"type", "array"}, {"description", R"~(Optional language filter. Use it when the user names a language, for example ['rust'] for Rust-only questions.)~"}, {"items", Value{{"type", "string"}}}};
    // Either spelling is enough to switch off the default language list, since normalize_input
    // adds that list only when both are absent.
    props["langs"] = Value{{"type", "array"}, {"description", R"~(Alias for languages. Use it when the user names a language, for example ['rust'] for Rust-only questions.)~"}, {"items", Value{{"type", "string"}}}};
    props["ignore"] = Value{{"type", "array"}, {"description", R"~(Ignore glob patterns.)~"}, {"items", Value{{"type", "string"}}}};
    props["cache_dir"] = Value{{"type", "string"}, {"description", R"~(Optional analyzer cache directory.)~"}};
    props["no_cache"] = Value{{"type", "boolean"}, {"description", R"~(Disable analyzer cache.)~"}};
    props["format"] = Value{{"type", "string"}, {"description", R"~(Output format for graph/report/review where supported.)~"}, {"enum", Value::array({"json", "markdown", "html", "dot", "mermaid", "sarif"})}};
    // For analyze and report, normalize_input overwrites this with false, even when the caller
    // passes true.
    props["full"] = Value{{"type", "boolean"}, {"description", R"~(Return fuller output for analyze/report. Agent calls are normalized to compact output to avoid excessive tokens; use targeted actions instead of full=true.)~"}};
    props["max_nodes"] = Value{{"type", "integer"}, {"description", R"~(Maximum graph nodes.)~"}};
    props["max_edges"] = Value{{"type", "integer"}, {"description", R"~(Maximum graph edges.)~"}};
    props["max_files"] = Value{{"type", "integer"}, {"description", R"~(Maximum files in analyze output.)~"}};
    props["max_calls"] = Value{{"type", "integer"}, {"description", R"~(Maximum call edges in analyze output.)~"}};
    // The code does not rely on the schema being enforced: run checks for action itself, and
    // normalize_input checks for path.
    return Value{{"type", "object"}, {"properties", std::move(props)}, {"required", Value::array({"action", "path"})}};
}

namespace code_analyzer_tool {

// Checks one path member and, when the path exists, replaces it in input with its canonical form.
// A missing or non-string member passes untouched, which lets the same function serve the optional
// cache_dir and config.
std::expected<void, std::string> normalize_path_arg(Value& input, std::string_view name) {
    auto value = str(input, name);
    if (!value) return {};
    // The one path check: the analyzer reads what lies there, so neither a
    // NUL, a pipe or device, nor the program's own secrets pass.
    namespace pu = mavo_ai_core::path_utils;
    // The error code overloads keep file system failures from throwing. If the current directory
    // cannot be read, relative paths are checked against "/" instead.
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    auto checked = pu::check_path(*value, ec ? std::filesystem::path("/") : cwd,
                                  {.use = pu::PathUse::ModelRead, .folder_allowed = true});
    if (!checked) return std::unexpected("Invalid " + std::string(name) + ": " + checked.error());
    // A path that does not exist yet is kept as written, since canonical works only on existing
    // paths. A cache directory that is still to be created takes this way out.
    if (!std::filesystem::exists(*value, ec) || ec) return {};
    // Resolves symbolic links and ".." parts, so the value becomes absolute. normalize_input
    // relies on this having happened to path before relative_root_file compares a file with it.
    const auto canonical = std::filesystem::canonical(*value, ec);
    if (ec) return std::unexpected("Failed to normalize " + std::string(name) + ": " + ec.message());
    // Linux canonical paths carry no extended-length prefix.
    input[std::string(name)] = mavo_base::text::decode_utf8_lossy(canonical.native());
    return {};
}

// Compares whole ids, so "src/a.rs::foo" does not match "src/b.rs::foo". Roots without a string id
// are skipped, and an input that is not an array gives an empty list.
std::vector<Value> collect_matching_roots(const Value& roots, std::string_view id) {
    std::vector<Value> out;
    if (!roots.is_array()) return out;
    for (const auto& r : roots)
        if (auto i = str(r, "id"); i && *i == id) out.push_back(r);
    return out;
}

// The argument end names the side of the edge that must equal id. With "to" it picks the calls
// into the root, with "from" the calls the root makes. A missing list gives no edges.
std::vector<Value> edges_of_root(const Value& result, std::string_view list, std::string_view id,
                                 std::string_view end) {
    std::vector<Value> out;
    const Value* l = get(result, list);
    if (!l || !l->is_array()) return out;
    for (const auto& e : *l)
        if (auto v = str(e, end); v && *v == id) out.push_back(e);
    return out;
}

// A set, because one caller may reach the root through several edges and is needed only once for
// the lookup in edges_to_callers.
std::set<std::string> caller_ids(const std::vector<Value>& edges) {
    std::set<std::string> out;
    for (const auto& e : edges)
        if (auto f = str(e, "from")) out.insert(*f);
    return out;
}

// Keeps an edge when its target is one of the given callers. With the root foo and the direct edge
// from b to foo, ids holds b, so an edge from main to b is kept while one from main to c is
// dropped.
std::vector<Value> edges_to_callers(const Value& transitive, const std::set<std::string>& ids) {
    std::vector<Value> out;
    if (!transitive.is_array()) return out;
    for (const auto& e : transitive)
        if (auto to = str(e, "to"); to && ids.contains(*to)) out.push_back(e);
    return out;
}

// The file is what stands before the first "::", so "src/a.rs::Foo::bar" gives "src/a.rs". An id
// without the separator gives an empty string.
std::string root_file(std::string_view id) {
    const auto sep = id.find("::");
    return sep == std::string_view::npos ? std::string() : std::string(id.substr(0, sep));
}

// Prefers the id, because it can be passed back in roots to pick out one symbol, and falls back to
// the name. A root with neither is left out, so the list can be shorter than roots.
std::vector<std::string> root_candidates(const Value& roots) {
    std::vector<std::string> out;
    if (!roots.is_array()) return out;
    for (const auto& r : roots) {
        if (auto id = str(r, "id")) out.push_back(*id);
        else if (auto name = str(r, "name")) out.push_back(*name);
    }
    return out;
}

t::ToolFailure serialize_error(std::string_view writer_error) {
    return t::ToolFailure("Failed to serialize analyzer result: " + std::string(writer_error));
}

}  // namespace code_analyzer_tool

// Edits input in place: paths first, then the action and its aliases, then defaults. The order
// matters because the later steps look at the action as rewritten. After an error, input may
// already be partly changed, which is why run works on a copy.
std::expected<void, std::string> CodeAnalyzerTool::normalize_input(Value& input) {
    if (!input.is_object()) return std::unexpected("code_analyzer input must be a JSON object");
    if (!has(input, "path")) return std::unexpected("path is required for code_analyzer");
    // Has to come before the impact branch, which compares file with the canonical project path.
    if (auto r = code_analyzer_tool::normalize_path_arg(input, "path"); !r) return r;
    if (auto r = code_analyzer_tool::normalize_path_arg(input, "cache_dir"); !r) return r;
    // The analyzer's own options: a configuration file it reads.
    if (auto r = code_analyzer_tool::normalize_path_arg(input, "config"); !r) return r;
    // Files named within the project: the text rules of the path check.
    if (auto file = str(input, "file")) {
        if (auto r = mavo_ai_core::path_utils::check_path_text(*file); !r) return std::unexpected("Invalid file: " + r.error());
    }
    // Entries that are not strings are passed over here, and the first entry with a bad text ends
    // the whole call.
    if (const Value* files = get(input, "files"); files && files->is_array()) {
        for (const auto& f : *files)
            if (f.is_string())
                if (auto r = mavo_ai_core::path_utils::check_path_text(f.get<std::string>()); !r)
                    return std::unexpected("Invalid files: " + r.error());
    }

    // A local copy that each branch below updates along with input["action"], so the defaults
    // further down follow the new action. If action is missing or not a string, it equals none of
    // the names and no branch applies.
    std::optional<std::string> action = str(input, "action");
    // Turns a symbol plus a file into one exact root. With path "/w/app", file "/w/app/src/a.rs"
    // and symbol "foo", roots becomes ["src/a.rs::foo"]. Roots given by the caller are left alone.
    if (action == "impact" && !has(input, "roots")) {
        auto symbol = trimmed_nonempty(input, "symbol");
        auto file = symbol ? trimmed_nonempty(input, "file") : std::nullopt;
        if (symbol && file) {
            // The root id must read as the analysis writes ids, with the
            // platform's own separator: "/" here, so nothing is rewritten.
            std::string root = relative_root_file(*file, input);
            input["roots"] = Value::array({root + "::" + *symbol});
            input["exact"] = true;
            // The root id now carries the file, so the separate member is dropped. The single
            // string in roots is also what narrow_impact_result looks for later.
            input.erase("file");
        }
    } else if (action == "compact") {
        input["action"] = "map";
        action = "map";
    } else if (action == "call_graph" && !has(input, "symbol")) {
        if (has(input, "root")) {
            input["symbol"] = input["root"];
        } else {
            // A call graph needs a starting symbol. Without symbol or root the request becomes a
            // graph of calls, and then picks up the graph defaults below: format json, 100 nodes
            // and 200 edges, with no limit of 25.
            input["action"] = "graph";
            input["include_calls"] = true;
            action = "graph";
        }
    } else if (action == "references" && !has(input, "symbol") && has(input, "query")) {
        // The copied symbol also triggers the exact default below. A references call with only
        // query "parse" ends up with symbol "parse", exact true and limit 25.
        input["symbol"] = input["query"];
    } else if (action == "definitions" && !has(input, "symbol")) {
        if (has(input, "query")) {
            input["symbol"] = input["query"];
        } else {
            // With nothing to look up, the request becomes a plain symbol listing. It still gets
            // the limit of 25, but not exact, since that default does not cover symbols.
            input["action"] = "symbols";
            action = "symbols";
        }
    } else if ((action == "context" || action == "symbols") && !has(input, "query") && has(input, "symbol")) {
        // Here the copy goes the other way, from symbol to query, because these two actions search
        // by text. An existing query wins.
        input["query"] = input["symbol"];
    }
    // Applies only to lookups of a named symbol, after the branches above have filled symbol from
    // its aliases. An exact value sent by the caller, including false, is kept.
    if (!has(input, "exact") && (action == "references" || action == "call_graph" || action == "definitions") &&
        has(input, "symbol"))
        input["exact"] = true;
    if (!has(input, "limit") && (action == "definitions" || action == "references" || action == "call_graph" ||
                                 action == "symbols" || action == "context"))
        input["limit"] = std::uint64_t{25};
    // Without a language choice the analysis covers these five. Projects in another language need
    // languages or langs in the call.
    if (!has(input, "languages") && !has(input, "langs"))
        input["langs"] = Value::array({"rust", "python", "typescript", "javascript", "go"});
    // The cache is off unless the call sets no_cache itself, for instance to false.
    if (!has(input, "no_cache")) input["no_cache"] = true;
    if (action == "report" || action == "analyze") {
        // Set without looking at what the caller sent, unlike the defaults around it, to keep
        // these broad outputs small.
        input["full"] = false;
        input.erase("query");
    }
    // Actions other than report, review and graph are left without a format, so the analyzer's own
    // choice applies.
    if (!has(input, "format")) {
        if (action == "report" || action == "review") input["format"] = "markdown";
        else if (action == "graph") input["format"] = "json";
    }
    // Also reached by a call_graph request that was turned into a graph above. Each bound is
    // filled separately, so a caller may set just one of them.
    if (action == "graph") {
        if (!has(input, "max_nodes")) input["max_nodes"] = std::uint64_t{100};
        if (!has(input, "max_edges")) input["max_edges"] = std::uint64_t{200};
    }
    return {};
}

// Cuts an impact answer with several roots down to the one root that was asked for. Returns
// nullopt, meaning that the answer stands as it is, unless the input names exactly one root and
// the result holds at least two, one of them with that id.
std::optional<Value> CodeAnalyzerTool::narrow_impact_result(const Value& input, const Value& result) {
    namespace c = code_analyzer_tool;
    if (str(input, "action") != "impact") return std::nullopt;
    const Value* roots = get(input, "roots");
    if (!roots || !roots->is_array() || roots->size() != 1 || !(*roots)[0].is_string()) return std::nullopt;
    const Value* result_roots = get(result, "roots");
    if (!result_roots || !result_roots->is_array() || result_roots->size() < 2) return std::nullopt;
    const std::string id = (*roots)[0].get<std::string>();
    auto matching = c::collect_matching_roots(*result_roots, id);
    // If the requested root is a bare name, or is written differently from the ids in the result,
    // nothing matches. Filtering by it would empty every list, so the full answer is kept.
    if (matching.empty()) return std::nullopt;
    // The order is fixed by the data: the direct edges give the callers, and the callers decide
    // which transitive edges belong to this root.
    auto direct = c::edges_of_root(result, "direct_callers", id, "to");
    const auto callers = c::caller_ids(direct);
    const Value* trans_list = get(result, "transitive_callers");
    auto transitive = trans_list && trans_list->is_array() ? c::edges_to_callers(*trans_list, callers)
                                                           : std::vector<Value>{};
    auto callees = c::edges_of_root(result, "callees", id, "from");
    // Starts with the root's own file, so that file is listed even when no edge is left. The set
    // removes duplicates and gives the list a sorted order.
    std::set<std::string> files{c::root_file(id)};
    for (const auto* list : {&direct, &transitive, &callees})
        for (const auto& e : *list) {
            if (auto f = str(e, "from")) files.insert(c::root_file(*f));
            if (auto to = str(e, "to")) files.insert(c::root_file(*to));
        }
    const Value* tests = get(result, "suggested_tests");
    // Starting from a copy keeps the members that are not rebuilt below, such as any the analyzer
    // adds beside these lists.
    Value out = result;
    out["roots"] = Value(matching);
    out["direct_callers"] = Value(direct);
    out["transitive_callers"] = Value(transitive);
    out["callees"] = Value(callees);
    out["affected_files"] = Value(std::vector<std::string>(files.begin(), files.end()));
    // Passed on unfiltered, since suggested tests are not matched to a root here. Anything but an
    // array becomes an empty one, so the member is present in a narrowed answer.
    out["suggested_tests"] = tests && tests->is_array() ? *tests : Value::array();
    // Counted from the lists already stored in out, so this has to come after all of them are set.
    // Otherwise the counts would describe the answer before narrowing.
    out["summary"] = Value{{"root_count", std::uint64_t{list_len(out, "roots")}},
                           {"direct_caller_count", std::uint64_t{list_len(out, "direct_callers")}},
                           {"transitive_caller_count", std::uint64_t{list_len(out, "transitive_callers")}},
                           {"callee_count", std::uint64_t{list_len(out, "callees")}},
                           {"affected_file_count", std::uint64_t{list_len(out, "affected_files")}},
                           {"suggested_test_count", std::uint64_t{list_len(out, "suggested_tests")}}};
    return out;
}

// Replaces an impact answer by a short list of candidates when a bare symbol matched two or more
// roots, so the caller can choose one. Returns nullopt when the request was narrower or the match
// was unique.
std::optional<Value> CodeAnalyzerTool::impact_ambiguity_answer(const Value& input, const Value& result) {
    if (str(input, "action") != "impact") return std::nullopt;
    // The presence of one of these keys, whatever its value, means the caller already limited the
    // request. A symbol sent with a file has become roots in normalize_input and so stops here.
    for (std::string_view k : {"file", "files", "root", "roots", "symbols"})
        if (has(input, k)) return std::nullopt;
    auto symbol = trimmed_nonempty(input, "symbol");
    if (!symbol) return std::nullopt;
    const Value* roots = get(result, "roots");
    if (!roots || !roots->is_array() || roots->size() < 2) return std::nullopt;
    auto candidates = code_analyzer_tool::root_candidates(*roots);
    return Value{{"schema_version", "1.0"},
                 {"ambiguous", true},
                 {"symbol", *symbol},
                 {"candidate_count", std::uint64_t{candidates.size()}},
                 {"candidates", candidates},
                 {"message", std::string(kAmbiguityMessage)}};
}

t::ToolResult CodeAnalyzerTool::run(const Value& arguments) { return run(arguments, CodeAnalyzerPlace{}); }

// Only builds the path and creates nothing on disk. Without a known home directory there is no
// data cache place, and the caller gets nullopt.
std::optional<std::filesystem::path> code_analyzer_data_cache_dir() {
    auto home = mavo_base::fs::home_dir();
    if (!home) return std::nullopt;
    return *home / ".tarnel" / "cache" / "code-analyzer";
}

t::ToolResult CodeAnalyzerTool::run(const Value& arguments, const CodeAnalyzerPlace& place,
                                    const std::function<bool()>& cancelled,
                                    const std::function<void(std::size_t, std::size_t)>& progress) {
    // Tested on the raw arguments, so an unknown action is refused by the name the caller used and
    // before a path is looked at.
    auto action = str(arguments, "action");
    if (!action) return t::fail("action is required");
    if (std::find(kAccepted.begin(), kAccepted.end(), *action) == kAccepted.end())
        return t::fail("Unsupported code_analyzer action: " + *action);
    // The caller's arguments are const and stay untouched. From here on only the normalized copy
    // is used, also by the two impact steps after the analysis.
    Value input = arguments;
    if (auto r = normalize_input(input); !r) return t::fail(r.error());
    // Carries what the place allows. The data cache folder is both the default cache location and
    // a writable root; without the second entry the analyzer would be given a cache folder outside
    // its writable roots.
    code_analyzer::analyzer::RunEnvironment env;
    env.read_only = place.read_only;
    env.default_cache_dir = place.data_cache_dir;
    if (place.working_folder) env.writable_roots.push_back(*place.working_folder);
    if (place.data_cache_dir) env.writable_roots.push_back(*place.data_cache_dir);
    // A relative cache_dir is read against the working folder, not wherever
    // the process happens to run.
    if (auto dir = str(input, "cache_dir"); dir && place.working_folder && std::filesystem::path(*dir).is_relative())
        input["cache_dir"] = (*place.working_folder / *dir).lexically_normal().string();
    env.cancelled = cancelled;
    env.progress = progress;
    auto answer = code_analyzer::analyzer::run_action(input, env);
    if (!answer) {
        // Tested before the other errors, so a stop is reported with its own fixed text and not as
        // a failed analysis.
        if (answer.error().cancelled) return t::fail(std::string(kStoppedText));
        // The cause goes only to the debug log, while the caller gets the message alone.
        if (answer.error().cause) {
            MAVO_LOG_DEBUG("mavo_agent_lib::tools::code_analyzer_tool", "{}: {}", answer.error().message,
                           *answer.error().cause);
        }
        return t::fail(answer.error().message);
    }
    Value out = std::move(*answer);
    // At most one of the two applies: the first needs a root in roots, and the second gives up as
    // soon as roots is present. Both read out before it is replaced.
    if (auto narrowed = narrow_impact_result(input, out)) out = std::move(*narrowed);
    else if (auto ambiguous = impact_ambiguity_answer(input, out)) out = std::move(*ambiguous);
    std::string text;
    text.reserve(128);
    // An exception from the writer becomes an ordinary tool failure here and does not escape into
    // the blocking thread that runs this function.
    try {
        text = mavo_base::json::write_pretty(out);
    } catch (const std::exception& e) {
        return std::unexpected(code_analyzer_tool::serialize_error(e.what()));
    }
    t::ToolOutput result;
    result.content.push_back(t::text_block(std::move(text)));
    return result;
}

mavo_base::runtime::Task<t::ToolResult> CodeAnalyzerTool::execute(Value arguments) const {
    // The analysis reads and parses a whole project: it runs on the blocking
    // threads, never on a runtime worker.
    auto job = [args = std::move(arguments), place = place_]() { return run(args, place); };
    co_return co_await t::run_tool_blocking(std::move(job));
}

// Does the same work as execute, but hands the analyzer a stop check and a progress callback, and
// translates the outcome into the agent's result and error types.
mavo_base::runtime::Task<mavo_ai_agent::ToolExecutionResult> CodeAnalyzerTool::execute_cancellable(
    Value arguments, mavo_base::runtime::CancelToken cancel,
    std::optional<mavo_ai_agent::ToolUpdateCallback> on_update) const {
    std::function<void(std::size_t, std::size_t)> progress;
    // Both the optional and the callback inside it may be empty. In either case progress stays an
    // empty function and nothing is reported.
    if (on_update && *on_update) {
        // At most one report a quarter second, and the last one always.
        auto last = std::make_shared<std::chrono::steady_clock::time_point>();
        // The time of the last report sits behind a shared pointer, because the function object is
        // copied on its way to the analyzer and all copies must share one clock. After a report at
        // 0 ms, calls at 100 and 200 ms are dropped and one at 260 ms passes; a call with done
        // equal to total passes at any time.
        progress = [update = *on_update, last](std::size_t done, std::size_t total) {
            const auto now = std::chrono::steady_clock::now();
            if (done != total && now - *last < std::chrono::milliseconds(250)) return;
            *last = now;
            update(Value{{"files_done", std::uint64_t{done}}, {"files_total", std::uint64_t{total}}});
        };
    }
    // Captures everything by value, so the job on the blocking thread depends neither on this
    // object nor on the locals of the coroutine.
    auto job = [args = std::move(arguments), place = place_, cancel, progress]() {
        return run(args, place, [cancel] { return cancel.is_cancelled(); }, progress);
    };
    t::ToolResult r = co_await t::run_tool_blocking(std::move(job));
    // Comes before the result is read. A cancelled call reports aborted whether the analysis
    // stopped early, failed or had just finished, and a finished answer is then discarded.
    if (cancel.is_cancelled()) co_return std::unexpected(mavo_ai_agent::ToolError::aborted());
    if (!r) co_return std::unexpected(mavo_ai_agent::ToolError::execution_failed(r.error().to_string()));
    co_return std::move(*r);
}

// The tool must not be null, as its parameters are read at once and kept. They are read through
// tool_ because the argument has already been moved from, which requires tool_ to be declared
// before parameters_ in the class.
CodeAnalyzerAgentTool::CodeAnalyzerAgentTool(std::shared_ptr<const CodeAnalyzerTool> tool)
    : tool_(std::move(tool)), parameters_(tool_->parameters()) {}

mavo_base::runtime::Task<mavo_ai_agent::ToolExecutionResult> CodeAnalyzerAgentTool::execute(
    std::string tool_call_id, mavo_base::json::Value arguments, mavo_base::runtime::CancelToken cancel,
    std::optional<mavo_ai_agent::ToolUpdateCallback> on_update) {
    (void)tool_call_id;
    // This copy lives in the coroutine frame and keeps the tool alive until the awaited call ends,
    // even if this wrapper is destroyed in the meantime.
    const auto tool = tool_;
    co_return co_await tool->execute_cancellable(std::move(arguments), std::move(cancel), std::move(on_update));
}

}  // namespace mavo_agent_lib::tools
