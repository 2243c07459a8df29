// C and C++ by patterns: function heads, struct heads, #include lines.
#include "extract/extractors.hpp"
#include "extract/patterns.hpp"
#include "mavo_base/text/utf8.hpp"

namespace code_analyzer::extract {

namespace {

// (?m) lets ^ match at the start of a line inside the file, not just at its beginning. The last
// type alternative is \w+, so a return type named by a single user-defined word is accepted too.
// The closing \{? is optional, which makes a prototype match as well as a definition.
constexpr std::string_view kFunction =
    R"re((?m)^(?:(?:static|extern|inline)?\s*)?(?:const\s+)?(?:void|int|char|float|double|long|short|unsigned|struct\s+\w+|typedef\s+\w+|\w+)\s+\*?\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*\(([^)]*)\)\s*(?:const)?\s*\{?)re";
// The name and the opening brace are both required, so a forward declaration or an unnamed typedef
// struct gives no match.
constexpr std::string_view kStruct = R"re((?m)^(?:typedef\s+)?struct\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*\{)re";
constexpr std::string_view kInclude = R"re(#include\s*[<"]([^>"]+)[>"])re";

}  // namespace

std::vector<FunctionDef> CExtractor::extract_functions(std::string_view content, const std::string& file) const {
    std::vector<FunctionDef> out;
    patterns::LineCounter lines(content);
    patterns::for_each(patterns::compile(kFunction), content, [&](const patterns::Groups& g) {
        // "int f(void)" and "int f()" both end without params: the first is stopped by the
        // comparison below, the second by params_of. "int f(int a, char *b)" gives "a" and "b".
        const std::string_view params = patterns::group(g, content, 2);
        FunctionDef f{
            std::string(patterns::group(g, content, 1)), file, lines.at(g[0]->start), 0, std::nullopt, std::nullopt};
        // "void" alone is no parameter.
        if (mavo_base::text::trim(params) != "void") f.params = params_of(params, c::collect_params);
        out.push_back(std::move(f));
    });
    return out;
}

std::vector<ClassDef> CExtractor::extract_classes(std::string_view content, const std::string& file) const {
    std::vector<ClassDef> out;
    patterns::LineCounter lines(content);
    patterns::for_each(patterns::compile(kStruct), content, [&](const patterns::Groups& g) {
        out.push_back(
            ClassDef{std::string(patterns::group(g, content, 1)), file, lines.at(g[0]->start), 0, {}, {}, {}});
    });
    return out;
}

std::vector<CallEdge> CExtractor::extract_calls(std::string_view content, const std::string& file,
                                                const std::vector<FunctionDef>& functions) const {
    return call_edges(content, file, functions, kCallPattern, CallerRule::FirstAbove);
}

std::vector<ImportEdge> CExtractor::extract_imports(std::string_view content, const std::string& file) const {
    std::vector<ImportEdge> out;
    patterns::for_each(patterns::compile(kInclude), content, [&](const patterns::Groups& g) {
        const std::string path(patterns::group(g, content, 1));
        // The path between the delimiters fills both remaining fields. Repeated includes are not
        // merged.
        out.push_back(ImportEdge{file, path, path});
    });
    return out;
}

}  // namespace code_analyzer::extract
