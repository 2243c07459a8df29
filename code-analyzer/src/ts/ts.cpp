#include "code_analyzer/ts/ts.hpp"

#include <stdexcept>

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

}  // namespace

Tree parse_with(const TSLanguage* language, std::string_view content) {
    // Inside a pooled scope the scope's own parser is used: its memory is
    // in the scope's pool and goes with it.
    if (TSParser* scoped = ParseScope::parser()) {
        if (ts_parser_language(scoped) != language && !ts_parser_set_language(scoped, language))
            throw std::runtime_error("tree-sitter refused a grammar (language version mismatch)");
        TSTree* tree = ts_parser_parse_string_encoding(scoped, nullptr, content.data(),
                                                       static_cast<uint32_t>(content.size()), TSInputEncodingUTF8);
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
    TSTree* tree = ts_parser_parse_string_encoding(cached.parser, nullptr, content.data(),
                                                   static_cast<uint32_t>(content.size()), TSInputEncodingUTF8);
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
