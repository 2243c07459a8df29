// JavaScript and TypeScript by patterns: function declarations and
// functions bound to names, class headers with method lines, imports and
// require calls.
#include "extract/extractors.hpp"
#include "extract/patterns.hpp"

namespace code_analyzer::extract {

namespace {

// Of the three function patterns this is the one that captures the parameter text, as group 2.
// extract_functions relies on that.
constexpr std::string_view kDeclaration =
    R"re((?m)^(?:export\s+)?(?:async\s+)?function\s+([a-zA-Z_$][a-zA-Z0-9_$]*)\s*\(([^)]*)\))re";
// The arrow must follow a parenthesised parameter list, so "const f = x => x" does not match. What
// comes after the equals sign also keeps this pattern and kFunctionExpression from both matching
// one binding.
constexpr std::string_view kArrow =
    R"re((?m)^(?:export\s+)?(?:const|let|var)\s+([a-zA-Z_$][a-zA-Z0-9_$]*)\s*=\s*(?:async\s+)?\([^)]*\)\s*=>)re";
constexpr std::string_view kFunctionExpression =
    R"re((?m)^(?:export\s+)?(?:const|let|var)\s+([a-zA-Z_$][a-zA-Z0-9_$]*)\s*=\s*(?:async\s+)?function)re";
constexpr std::string_view kClass =
    R"re((?m)^(?:export\s+)?class\s+([a-zA-Z_$][a-zA-Z0-9_$]*)\s*(?:extends\s+[a-zA-Z_$][a-zA-Z0-9_$]*)?\s*\{)re";
constexpr std::string_view kMethodLine = R"re((?m)^\s*(?:async\s+)?([a-zA-Z_$][a-zA-Z0-9_$]*)\s*\([^)]*\)\s*\{)re";
// Before from stands either a braced list, which may span lines, or one unbroken word. A bare
// "import 'x'" has no from and is passed over.
constexpr std::string_view kImport = R"re(import\s+(?:\{[^}]+\}|[\w$*]+)\s+from\s+["']([^"']+)["'])re";
// Not tied to a line start, so a require inside a function counts too. The argument must be a
// quoted literal; a computed module name gives no edge.
constexpr std::string_view kRequire = R"re(require\s*\(\s*["']([^"']+)["']\s*\))re";
// A $ inside a name belongs to it, so "a$b(" gives a$b and not b.
constexpr std::string_view kCall = R"re(\b([a-zA-Z_$][a-zA-Z0-9_$]*)\s*\()re";

}  // namespace

std::vector<FunctionDef> JavaScriptExtractor::extract_functions(std::string_view content,
                                                                const std::string& file) const {
    std::vector<FunctionDef> out;
    // Grouped by pattern, not by line.
    for (const auto pattern : {kDeclaration, kArrow, kFunctionExpression}) {
        patterns::LineCounter lines(content);
        // For the other two patterns group 2 does not exist and group() would return empty text.
        // Their params stay unset, which keeps "not read" apart from a list that was read.
        const bool with_params = pattern == kDeclaration;
        patterns::for_each(patterns::compile(pattern), content, [&](const patterns::Groups& g) {
            FunctionDef f{std::string(patterns::group(g, content, 1)),
                          file,
                          lines.at(g[0]->start),
                          0,
                          std::nullopt,
                          std::nullopt};
            if (with_params) f.params = params_of(patterns::group(g, content, 2), param_names);
            out.push_back(std::move(f));
        });
    }
    return out;
}

std::vector<ClassDef> JavaScriptExtractor::extract_classes(std::string_view content, const std::string& file) const {
    std::vector<ClassDef> out;
    patterns::LineCounter lines(content);
    // Compiled once outside the loop, since it runs again for each class found.
    const auto method_line = patterns::compile(kMethodLine);
    patterns::for_each(patterns::compile(kClass), content, [&](const patterns::Groups& g) {
        // The body is not delimited: every method line to the end of the file.
        const std::string_view rest = content.substr(g[0]->end);
        // Example: with run in class A and stop in class B further down, each on its own line, A
        // lists run and stop, and B lists stop.
        std::vector<std::string> methods;
        patterns::for_each(method_line, rest, [&](const patterns::Groups& m) {
            // Positions in m count from the start of rest, so the name must be cut from rest and
            // not from content.
            const std::string_view name = patterns::group(m, rest, 1);
            if (!name.empty() && name != "constructor") methods.emplace_back(name);
        });
        ClassDef c{std::string(patterns::group(g, content, 1)), file, lines.at(g[0]->start), 0, {}, {}, {}};
        // Without a match the field stays unset instead of holding an empty list, as methods_after
        // does for Python.
        if (!methods.empty()) c.methods = std::move(methods);
        out.push_back(std::move(c));
    });
    return out;
}

std::vector<CallEdge> JavaScriptExtractor::extract_calls(std::string_view content, const std::string& file,
                                                         const std::vector<FunctionDef>& functions) const {
    return call_edges(content, file, functions, kCall, CallerRule::FirstAbove);
}

std::vector<ImportEdge> JavaScriptExtractor::extract_imports(std::string_view content, const std::string& file) const {
    std::vector<ImportEdge> out;
    // Import edges come first and require edges after them, so the result does not follow line
    // order.
    for (const auto pattern : {kImport, kRequire}) {
        patterns::for_each(patterns::compile(pattern), content, [&](const patterns::Groups& g) {
            const std::string_view module = patterns::group(g, content, 1);
            out.push_back(ImportEdge{file, std::string(module), after_last(module, "/")});
        });
    }
    return out;
}

}  // namespace code_analyzer::extract
