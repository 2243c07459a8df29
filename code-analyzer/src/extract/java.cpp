// Java by patterns: method and class headers, single-type imports.
#include "extract/extractors.hpp"
#include "extract/patterns.hpp"

namespace code_analyzer::extract {

namespace {

// A type word must stand before the name, and after the closing parenthesis just spaces and braces
// may follow up to a line end. That tail keeps a statement such as "return add(a, b);" from
// counting as a method, while "int add(int a, int b) {" gives add and "int a, int b".
constexpr std::string_view kMethod =
    R"re((?m)^(?:public|private|protected)?\s*(?:static\s+)?(?:final\s+)?(?:synchronized\s+)?(?:[\w<>\[\]]+)\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*\(([^)]*)\)[\s{]*$)re";
// The base class is one plain identifier; the implements list runs to the opening brace and may
// span lines. Neither is captured, so neither reaches the ClassDef.
constexpr std::string_view kClass =
    R"re((?m)^(?:public|private|protected)?\s*(?:abstract\s+)?(?:final\s+)?class\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*(?:extends\s+[a-zA-Z_][a-zA-Z0-9_]*)?\s*(?:implements\s+[^{]+)?\{)re";
// The semicolon must follow the dotted name, and * is not in the character set, so "import
// java.util.*;" and "import static ..." give no edge.
constexpr std::string_view kImport = R"re((?m)^import\s+([a-zA-Z0-9_.]+)\s*;)re";

}  // namespace

std::vector<FunctionDef> JavaExtractor::extract_functions(std::string_view content, const std::string& file) const {
    std::vector<FunctionDef> out;
    patterns::LineCounter lines(content);
    patterns::for_each(patterns::compile(kMethod), content, [&](const patterns::Groups& g) {
        out.push_back(FunctionDef{std::string(patterns::group(g, content, 1)), file, lines.at(g[0]->start), 0,
                                  std::nullopt, params_of(patterns::group(g, content, 2), java::collect_params)});
    });
    return out;
}

std::vector<ClassDef> JavaExtractor::extract_classes(std::string_view content, const std::string& file) const {
    std::vector<ClassDef> out;
    patterns::LineCounter lines(content);
    patterns::for_each(patterns::compile(kClass), content, [&](const patterns::Groups& g) {
        out.push_back(
            ClassDef{std::string(patterns::group(g, content, 1)), file, lines.at(g[0]->start), 0, {}, {}, {}});
    });
    return out;
}

std::vector<CallEdge> JavaExtractor::extract_calls(std::string_view content, const std::string& file,
                                                   const std::vector<FunctionDef>& functions) const {
    return call_edges(content, file, functions, kCallPattern, CallerRule::FirstAbove);
}

std::vector<ImportEdge> JavaExtractor::extract_imports(std::string_view content, const std::string& file) const {
    std::vector<ImportEdge> out;
    patterns::for_each(patterns::compile(kImport), content, [&](const patterns::Groups& g) {
        const std::string_view path = patterns::group(g, content, 1);
        // The separator is a dot because Java paths are dotted; the full path is kept beside the
        // shortened name.
        out.push_back(ImportEdge{file, std::string(path), after_last(path, ".")});
    });
    return out;
}

}  // namespace code_analyzer::extract
