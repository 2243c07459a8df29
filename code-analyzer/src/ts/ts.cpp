#include "code_analyzer/ts/ts.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "mavo_base/text/utf8.hpp"
#include "ts/analyzers.hpp"
#include "ts/pool.hpp"

namespace code_analyzer::ts {

namespace {

bool boundary(std::string_view s, std::size_t i) {
    if (i == 0 || i == s.size()) return true;
    if (i > s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    return b < 0x80 || b > 0xBF;
}

constexpr std::size_t kKeepParserBelow = 256 * 1024;

// One parser a thread, kept across files: making and freeing a parser for
// every file costs its allocations each time. The grammar is switched only
// when it changes.
struct ThreadParser {
    TSParser* parser = nullptr;
    const TSLanguage* language = nullptr;
    ~ThreadParser() {
        if (parser) ts_parser_delete(parser);
    }
};

thread_local const ParseLimits* t_limits = nullptr;

// What stopped a watched parse.
struct Watch {
    const ParseLimits* limits = nullptr;
    std::size_t flag = 0;  // tree-sitter's cancellation flag
    bool stopped = false, over = false;
};

void check_watch(void* context) {
    auto* w = static_cast<Watch*>(context);
    if (w->flag) return;
    if (w->limits->cancelled && w->limits->cancelled()) w->stopped = true;
    else if (w->limits->max_tree_bytes && scope_bytes() > w->limits->max_tree_bytes) w->over = true;
    if (w->stopped || w->over) w->flag = 1;
}

// Parses with the thread's limits. The allocator asks the limits as the
// tree grows and raises tree-sitter's cancellation flag when one is
// reached; the parse is never paused and resumed, which could end in
// another tree than one uninterrupted parse.
TSTree* limited_parse(TSParser* parser, std::string_view content) {
    const ParseLimits* limits = t_limits;
    auto parse = [&] {
        return ts_parser_parse_string_encoding(parser, nullptr, content.data(), static_cast<uint32_t>(content.size()),
                                               TSInputEncodingUTF8);
    };
    if (!limits) return parse();
    auto too_large = [&] { return TreeTooLarge(fmt::format("its syntax tree grew over {} MB", limits->max_tree_bytes >> 20)); };
    if (limits->cancelled && limits->cancelled()) throw ParseStopped();
    Watch watch{limits};
    ts_parser_set_cancellation_flag(parser, &watch.flag);
    set_allocation_watch(check_watch, &watch);
    TSTree* tree = parse();
    set_allocation_watch(nullptr, nullptr);
    ts_parser_set_cancellation_flag(parser, nullptr);
    if (!tree) {
        ts_parser_reset(parser);
        if (watch.stopped) throw ParseStopped();
        if (watch.over) throw too_large();
        return nullptr;
    }
    // The finished tree is measured too.
    if (limits->max_tree_bytes && scope_bytes() > limits->max_tree_bytes) {
        ts_tree_delete(tree);
        throw too_large();
    }
    return tree;
}

}  // namespace

ParseLimits::ParseLimits(std::function<bool()> stop, std::size_t max_bytes)
    : cancelled(std::move(stop)), max_tree_bytes(max_bytes), outer_(t_limits) {
    t_limits = this;
}

ParseLimits::~ParseLimits() { t_limits = outer_; }

Tree parse_with(const TSLanguage* language, std::string_view content) {
    // Inside a pooled scope the scope's own parser is used: its memory is
    // in the scope's pool and goes with it.
    if (TSParser* scoped = ParseScope::parser()) {
        if (ts_parser_language(scoped) != language && !ts_parser_set_language(scoped, language))
            throw std::runtime_error("tree-sitter refused a grammar (language version mismatch)");
        TSTree* tree = limited_parse(scoped, content);
        if (!tree) throw std::runtime_error("tree-sitter gave no tree");
        return Tree(tree);
    }
    thread_local ThreadParser cached;
    if (!cached.parser) cached.parser = ts_parser_new();
    if (cached.language != language) {
        if (!ts_parser_set_language(cached.parser, language)) {
            cached.language = nullptr;
            throw std::runtime_error("tree-sitter refused a grammar (language version mismatch)");
        }
        cached.language = language;
    }
    TSTree* tree = nullptr;
    try {
        tree = limited_parse(cached.parser, content);
    } catch (...) {
        ts_parser_delete(cached.parser);
        cached.parser = nullptr;
        cached.language = nullptr;
        throw;
    }
    // A parser keeps the stacks it grew for its largest file (over 10 MB
    // after a large header with many misreads): after a large file the
    // thread's parser goes, and the next file gets a new one.
    if (!tree || content.size() >= kKeepParserBelow) {
        ts_parser_delete(cached.parser);
        cached.parser = nullptr;
        cached.language = nullptr;
    }
    if (!tree) throw std::runtime_error("tree-sitter gave no tree");
    return Tree(tree);
}

std::optional<std::string> node_text(TSNode node, std::string_view content) {
    if (ts_node_is_null(node)) return std::nullopt;
    const std::size_t start = ts_node_start_byte(node);
    const std::size_t end = ts_node_end_byte(node);
    if (start > end || !boundary(content, start) || !boundary(content, end)) return std::nullopt;
    return std::string(content.substr(start, end - start));
}

std::vector<ImportEdge> import_edges_from_names(const std::vector<std::string>& names, const std::string& file,
                                                const std::string& module) {
    std::vector<ImportEdge> out;
    for (const auto& n : names)
        if (!n.empty()) out.push_back(ImportEdge{file, module, n});
    return out;
}

std::unique_ptr<LanguageAnalyzer> analyzer_for(std::string_view language) {
    const std::string l = mavo_base::text::to_lower(language);
    if (l == "c") return std::make_unique<CAnalyzer>();
    if (l == "cpp") return std::make_unique<CppAnalyzer>();
    if (l == "go") return std::make_unique<GoAnalyzer>();
    if (l == "java") return std::make_unique<JavaAnalyzer>();
    if (l == "rust") return std::make_unique<RustAnalyzer>();
    if (l == "python") return std::make_unique<PythonAnalyzer>();
    if (l == "javascript") return std::make_unique<JavaScriptAnalyzer>();
    if (l == "typescript") return std::make_unique<TypeScriptAnalyzer>();
    return nullptr;
}

}  // namespace code_analyzer::ts
