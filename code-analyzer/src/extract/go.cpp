// Go by patterns: function heads at a line start, struct and interface
// types, import lines.
#include "extract/extractors.hpp"
#include "extract/patterns.hpp"

namespace code_analyzer::extract {

namespace {

// Group 1 is the name and group 2 the raw parameter text up to the first closing parenthesis:
// "func Add(a, b int) int" gives Add and "a, b int".
constexpr std::string_view kFunction =
    R"re((?m)^func\s+(?:(?:\([^)]+\)\s+)?(?:\*?[a-zA-Z_][a-zA-Z0-9_]*)\s+)?([a-zA-Z_][a-zA-Z0-9_]*)\s*\(([^)]*)\))re";
// With (?m) the ^ matches at each line start, and the name must directly follow type, so an entry
// inside a "type ( ... )" group is passed over.
constexpr std::string_view kStruct = R"re((?m)^type\s+([a-zA-Z_][a-zA-Z0-9_]*)\s+struct\s*\{)re";
constexpr std::string_view kInterface = R"re((?m)^type\s+([a-zA-Z_][a-zA-Z0-9_]*)\s+interface\s*\{)re";
constexpr std::string_view kImportFirst = R"re(import\s+(?:\([^"]*\)|"([^"]+)"))re";
constexpr std::string_view kImportSecond = R"re(import\s+"([^"]+)")re";

}  // namespace

std::vector<FunctionDef> GoExtractor::extract_functions(std::string_view content, const std::string& file) const {
    std::vector<FunctionDef> out;
    patterns::LineCounter lines(content);
    patterns::for_each(patterns::compile(kFunction), content, [&](const patterns::Groups& g) {
        // The line is taken from the start of the whole match, which is where func stands. The
        // field that the Python extractor fills with a docstring stays unset here.
        out.push_back(FunctionDef{std::string(patterns::group(g, content, 1)), file, lines.at(g[0]->start), 0,
                                  std::nullopt, params_of(patterns::group(g, content, 2), go::collect_params)});
    });
    return out;
}

std::vector<ClassDef> GoExtractor::extract_classes(std::string_view content, const std::string& file) const {
    std::vector<ClassDef> out;
    // One scan per kind: all structs come before all interfaces in the result, whatever their
    // order in the file.
    for (const auto pattern : {kStruct, kInterface}) {
        patterns::LineCounter lines(content);
        patterns::for_each(patterns::compile(pattern), content, [&](const patterns::Groups& g) {
            out.push_back(
                ClassDef{std::string(patterns::group(g, content, 1)), file, lines.at(g[0]->start), 0, {}, {}, {}});
        });
    }
    return out;
}

std::vector<CallEdge> GoExtractor::extract_calls(std::string_view content, const std::string& file,
                                                 const std::vector<FunctionDef>& functions) const {
    // The scan itself is shared between the languages; an extractor chooses just the call pattern
    // and the rule that finds the caller. Python passes NearestAbove instead, and JavaScript
    // brings its own pattern.
    return call_edges(content, file, functions, kCallPattern, CallerRule::FirstAbove);
}

std::vector<ImportEdge> GoExtractor::extract_imports(std::string_view content, const std::string& file) const {
    std::vector<ImportEdge> out;
    auto push = [&](std::string_view path) {
        out.push_back(ImportEdge{file, std::string(path), after_last(path, "/")});
    };
    // The block form "import ( ... )" takes part without a path: passed over.
    patterns::for_each(patterns::compile(kImportFirst), content, [&](const patterns::Groups& g) {
        // group() returns empty text for a group that took no part, so without this test the block
        // form would push an edge with an empty path.
        if (patterns::took_part(g, 1)) push(patterns::group(g, content, 1));
    });
    patterns::for_each(patterns::compile(kImportSecond), content,
                       [&](const patterns::Groups& g) { push(patterns::group(g, content, 1)); });
    return out;
}

}  // namespace code_analyzer::extract
