/*
 * Answers one analyzer request given as JSON arguments. The arguments become options, the analysis
 * runs once, and the named action then builds its own view of the result. Wrongly typed optional
 * arguments fall back to their defaults, while a missing path, an unknown action or a failed
 * analysis comes back as an error. The analysis is handed on by reference and may be altered or
 * moved from while the answer is built, so what is needed afterwards has to be copied first.
 */
#include "code_analyzer/analyzer/entry.hpp"

#include <array>
#include <algorithm>

#include <fmt/format.h>

#include "code_analyzer/analyzer/context.hpp"
#include "code_analyzer/analyzer/impact.hpp"
#include "code_analyzer/analyzer/overview.hpp"
#include "code_analyzer/analyzer/query.hpp"
#include "code_analyzer/analyzer/resolve.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/text/ascii.hpp"

namespace code_analyzer::analyzer {

namespace {

// The pointer leads into `args` and is valid as long as that value is. A key that holds JSON null
// still gives a pointer, so callers test the type as well.
const Value* member(const Value& args, std::string_view name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(name));
    return it == args.end() ? nullptr : &*it;
}

// A name added here also needs a branch in answer_action: without one it passes the check and gets
// the plain analysis output.
constexpr std::array<std::string_view, 12> kActions = {"map",     "graph",   "impact",  "review",
                                                       "report",  "analyze", "symbols", "resolve",
                                                       "context", "references", "call_graph", "definitions"};

// The note is written before the resize, while the full length is still known: 120 entries with a
// maximum of 50 give "returned 50 of 120". A list that fits leaves the note unset.
template <class T>
void cut(std::vector<T>& list, std::uint64_t max, std::optional<std::string>& note) {
    if (list.size() <= max) return;
    note = fmt::format("returned {} of {}", max, list.size());
    list.resize(static_cast<std::size_t>(max));
}

}  // namespace

// A non-negative integer may be stored as signed or unsigned, so both forms are read. A negative
// number, a fraction or a string such as "20" gives the default.
std::uint64_t uint_arg(const Value& args, std::string_view name, std::uint64_t def) {
    const Value* v = member(args, name);
    if (!v) return def;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return def;
}
std::uint64_t limit_arg(const Value& args, std::uint64_t def) { return uint_arg(args, "limit", def); }
std::uint64_t offset_arg(const Value& args) { return uint_arg(args, "offset", 0); }

// Just the JSON value true counts; 1 and "true" read as false.
bool flag_arg(const Value& args, std::string_view name) {
    const Value* v = member(args, name);
    return v && v->is_boolean() && v->get<bool>();
}

// An empty string passes, since the type is the sole test.
std::expected<std::string, AnalyzerError> required_str(const Value& args, std::string_view name) {
    const Value* v = member(args, name);
    if (v && v->is_string()) return v->get<std::string>();
    return std::unexpected(AnalyzerError{fmt::format("{} is required", name), {}});
}

// Elements that are not strings are dropped silently, so the result may be shorter than the array.
std::vector<std::string> split_list_arg(const Value& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::expected<AnalyzeOptions, AnalyzerError> read_options(const Value& args) {
    const Value* path = member(args, "path");
    if (!path || !path->is_string()) return std::unexpected(AnalyzerError{"path is required", {}});
    AnalyzeOptions o;
    o.path = path->get<std::string>();
    // `langs` wins over `languages` whenever it is an array, even an empty one. With `langs`
    // absent or of another type, `languages` is read.
    if (const Value* l = member(args, "langs"); l && l->is_array()) o.languages = split_list_arg(*l);
    else if (const Value* l2 = member(args, "languages"); l2 && l2->is_array()) o.languages = split_list_arg(*l2);
    if (const Value* i = member(args, "ignore"); i && i->is_array()) o.ignore = split_list_arg(*i);
    if (const Value* c = member(args, "config"); c && c->is_string()) o.config = c->get<std::string>();
    if (const Value* c = member(args, "cache_dir"); c && c->is_string()) o.cache_dir = c->get<std::string>();
    o.no_cache = flag_arg(args, "no_cache");
    o.verbose = flag_arg(args, "verbose");
    return o;
}

// Takes the analysis by value, so the lists are cut in place and moved on without another copy.
LimitedOutput limited_output(AnalysisOutput a, const AnalyzeLimits& limits) {
    LimitedOutput out;
    if (a.structure) cut(a.structure->files, limits.max_files, out.truncated.files);
    if (a.definitions) {
        cut(a.definitions->functions, limits.max_functions, out.truncated.functions);
        cut(a.definitions->classes, limits.max_classes, out.truncated.classes);
    }
    if (a.calls) cut(a.calls->edges, limits.max_calls, out.truncated.calls);
    if (a.imports) cut(a.imports->edges, limits.max_imports, out.truncated.imports);
    if (a.structure) cut(a.structure->directories, limits.max_directories, out.truncated.directories);
    if (a.clusters) {
        cut(*a.clusters, limits.max_clusters, out.truncated.clusters);
        // Measured after the list of clusters was cut, so the note speaks of the clusters that are
        // returned. It has to be taken before the members are resized: with a maximum of 20 and
        // clusters of 35 and 12, the first is cut to 20 and the note names 35.
        std::uint64_t largest = 0;
        for (auto& c : *a.clusters) {
            largest = std::max<std::uint64_t>(largest, c.members.size());
            if (c.members.size() > limits.max_cluster_members) c.members.resize(static_cast<std::size_t>(limits.max_cluster_members));
        }
        if (largest > limits.max_cluster_members)
            out.truncated.cluster_members =
                fmt::format("returned at most {} members of each cluster (the largest has {})", limits.max_cluster_members, largest);
    }
    out.output = std::move(a);
    return out;
}

std::expected<Value, AnalyzerError> run_action(const Value& args) { return run_action(args, RunEnvironment{}); }

namespace {

// Declared ahead of its definition so that run_action can call it. `options` and `analysis` belong
// to run_action and outlive the call.
std::expected<Value, AnalyzerError> answer_action(const Value& args, const std::string& action,
                                                  const AnalyzeOptions* options,
                                                  std::expected<AnalysisOutput, AnalyzerError>& analysis);

}  // namespace

// The path and the action's name are checked before analyze is called, so a bad request fails
// without the cost of an analysis.
std::expected<Value, AnalyzerError> run_action(const Value& args, const RunEnvironment& env) {
    std::string action = "analyze";
    // An action that is missing or is not a string means "analyze".
    if (const Value* a = member(args, "action"); a && a->is_string()) action = a->get<std::string>();
    auto options = read_options(args);
    if (!options) return std::unexpected(options.error());
    if (std::find(kActions.begin(), kActions.end(), action) == kActions.end())
        return std::unexpected(AnalyzerError{"Unsupported analyzer action: " + action, {}});
    // Set after read_options, so these values come from the environment of the run and not from
    // the request. The file size limit is replaced just when the environment gives one.
    options->read_only = env.read_only;
    options->default_cache_dir = env.default_cache_dir;
    options->writable_roots = env.writable_roots;
    if (env.max_file_bytes) options->max_file_bytes = *env.max_file_bytes;
    options->cancelled = env.cancelled;
    options->progress = env.progress;
    auto analysis = analyze(*options);
    if (!analysis) return std::unexpected(analysis.error());
    // Copied before the answer is built, because the "analyze" action moves the analysis away.
    std::optional<std::vector<std::string>> notes = analysis->notes;
    auto answer = answer_action(args, action, &*options, analysis);
    // Notes can be attached to an object alone; an answer of another JSON type goes out without
    // them.
    if (answer && notes && answer->is_object()) (*answer)["notes"] = *notes;
    return answer;
}

namespace {

std::expected<Value, AnalyzerError> answer_action(const Value& args, const std::string& action,
                                                  const AnalyzeOptions* options,
                                                  std::expected<AnalysisOutput, AnalyzerError>& analysis) {
    using mavo_base::json::to_value;
    // Passes an action's error on unchanged and converts its result to JSON otherwise.
    auto value_of = [](auto&& result) -> std::expected<Value, AnalyzerError> {
        if (!result) return std::unexpected(result.error());
        return to_value(*result);
    };
    const std::string project = options->path.string();
    // An empty default means "no format asked for", which differs from a named default: the graph
    // action then answers with the document itself.
    auto format_of = [&](std::string_view def) -> std::optional<std::string> {
        const Value* f = member(args, "format");
        if (f && f->is_string()) return f->get<std::string>();
        if (def.empty()) return std::nullopt;
        return std::string(def);
    };
    auto rendering = [](std::string format, std::string content) {
        return Value{{"format", std::move(format)}, {"content", std::move(content)}};
    };
    // Only the analysis's own answer shows the clusters (the cache, written
    // by now, keeps them): the other actions build their tables where they
    // were.
    if (action != "analyze") analysis->clusters.reset();
    if (action == "map") return to_value(build_codebase_map(*analysis, limit_arg(args, 50)));
    if (action == "graph") {
        // Built in full before the format is looked at, since both renderers and the JSON answer
        // start from the same document. Edges for imports are asked for by a flag.
        auto doc = build_graph_document(*analysis, flag_arg(args, "include_imports"), flag_arg(args, "full"),
                                        uint_arg(args, "max_nodes", 200), uint_arg(args, "max_edges", 400));
        const auto format = format_of("");
        if (format == "mermaid") return rendering("mermaid", render_mermaid(doc));
        if (format == "dot") return rendering("dot", render_dot(doc));
        return to_value(doc);
    }
    if (action == "impact") return value_of(impact(*analysis, project, args, options->cancelled));
    if (action == "review") {
        // Finding the changed files can fail, for instance in git, while review itself returns no
        // error; the failure is therefore handled here.
        auto changed = changed_files(project, args, options->cancelled);
        if (!changed) return std::unexpected(changed.error());
        return to_value(review(*analysis, *changed, project, uint_arg(args, "depth", 2), limit_arg(args, 50)));
    }
    if (action == "report") {
        // The dereference holds because a non-empty default makes format_of return a value.
        std::string format = *format_of("markdown");
        const std::uint64_t limit = limit_arg(args, 10);
        // The comparison ignores ASCII case, so "HTML" selects the HTML report, and the answer
        // repeats the word as the caller wrote it.
        std::string content = mavo_base::text::ascii_iequals(format, "html") ? render_html_report(*analysis, limit)
                                                                              : render_markdown_report(*analysis, limit);
        return rendering(std::move(format), std::move(content));
    }
    if (action == "symbols") return to_value(symbols_action(*analysis, args));
    if (action == "definitions") return value_of(definitions_action(*analysis, args));
    if (action == "references") return value_of(references_action(*analysis, args));
    if (action == "call_graph") return call_graph_action(*analysis, args);
    if (action == "resolve") return to_value(resolve_calls(*analysis, limit_arg(args, 50), flag_arg(args, "full")));
    if (action == "context") {
        auto query = required_str(args, "query");
        if (!query) return std::unexpected(query.error());
        return to_value(context(*analysis, *query, limit_arg(args, 10)));
    }
    // With `full` the size limits below are skipped and the whole analysis is returned, apart from
    // the clusters' handling being the same as for a limited answer.
    if (flag_arg(args, "full")) return mavo_base::json::to_value(*analysis);
    AnalyzeLimits limits;
    // The defaults built into AnalyzeLimits serve as fallbacks, so a request overrides just the
    // limits it names.
    limits.max_files = uint_arg(args, "max_files", limits.max_files);
    limits.max_functions = uint_arg(args, "max_functions", limits.max_functions);
    limits.max_classes = uint_arg(args, "max_classes", limits.max_classes);
    limits.max_calls = uint_arg(args, "max_calls", limits.max_calls);
    limits.max_imports = uint_arg(args, "max_imports", limits.max_imports);
    limits.max_directories = uint_arg(args, "max_directories", limits.max_directories);
    limits.max_clusters = uint_arg(args, "max_clusters", limits.max_clusters);
    limits.max_cluster_members = uint_arg(args, "max_cluster_members", limits.max_cluster_members);
    // Nothing may read the analysis after this move.
    return mavo_base::json::to_value(limited_output(std::move(*analysis), limits));
}

}  // namespace

}  // namespace code_analyzer::analyzer
