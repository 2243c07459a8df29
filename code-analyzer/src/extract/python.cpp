// Python by patterns: top-level and static or class-method definitions,
// classes with their docstrings and methods, import lines.
#include "extract/extractors.hpp"
#include "extract/patterns.hpp"
#include "mavo_base/text/utf8.hpp"

namespace code_analyzer::extract {

namespace {

// A plain def must start its line; the optional decorator part is what lets an indented one match.
// In that case the match starts ahead of the decorator, so the reported line is not the line of
// the def. The pattern ends at the colon, after any return annotation.
constexpr std::string_view kFunction =
    R"re((?m)^(?:\s*@(?:staticmethod|classmethod)\s*\n\s*)?def\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*\(([^)]*)\)\s*(?:->\s*[^:]+)?:)re";
constexpr std::string_view kClass = R"re((?m)^class\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*(?:\([^)]+\))?\s*:)re";
constexpr std::string_view kLeadingSpace = R"re(^(\s*))re";
constexpr std::string_view kMethodsTail = R"re((\s*)def\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*\()re";
// Group 1 takes part just in the "from" form. Group 2 is the rest of the line, which
// extract_imports splits at commas.
constexpr std::string_view kImport = R"re((?m)^(?:from\s+([a-zA-Z_][a-zA-Z0-9_.]*)\s+)?import\s+(.+))re";

// The methods of a class whose header ends where `rest` begins: lines that
// start with the body's indentation (counted in bytes, line break and blank
// lines included) followed by a def, to the end of the file.
std::optional<std::vector<std::string>> methods_after(std::string_view rest) {
    std::size_t indent = 0;
    // The pattern can match an empty run, so a successful search always sets group 1; indent stays
    // 0 if the search itself cannot complete.
    if (auto m = patterns::compile(kLeadingSpace).captures(rest); m && *m && (**m)[1])
        indent = (**m)[1]->end - (**m)[1]->start;
    // The pattern depends on the indentation, so it is built and compiled anew for each class.
    // Only spaces are inserted, hence nothing needs escaping.
    std::string pattern = "(?m)^";
    pattern.append(indent, ' ');
    pattern += kMethodsTail;
    std::vector<std::string> out;
    patterns::for_each(patterns::compile(pattern), rest,
                       [&](const patterns::Groups& g) { out.emplace_back(patterns::group(g, rest, 2)); });
    // Unset rather than an empty list when nothing matched.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::vector<FunctionDef> PythonExtractor::extract_functions(std::string_view content, const std::string& file) const {
    std::vector<FunctionDef> out;
    patterns::LineCounter lines(content);
    patterns::for_each(patterns::compile(kFunction), content, [&](const patterns::Groups& g) {
        // The match ends just past the colon, and that position is where python::docstring is
        // pointed.
        out.push_back(FunctionDef{std::string(patterns::group(g, content, 1)), file, lines.at(g[0]->start), 0,
                                  python::docstring(content, g[0]->end),
                                  params_of(patterns::group(g, content, 2), python::collect_params)});
    });
    return out;
}

std::vector<ClassDef> PythonExtractor::extract_classes(std::string_view content, const std::string& file) const {
    std::vector<ClassDef> out;
    patterns::LineCounter lines(content);
    patterns::for_each(patterns::compile(kClass), content, [&](const patterns::Groups& g) {
        // Both the docstring and the methods are looked up from the end of the header. The end of
        // the class is not determined.
        out.push_back(ClassDef{std::string(patterns::group(g, content, 1)), file, lines.at(g[0]->start), 0,
                               python::docstring(content, g[0]->end), methods_after(content.substr(g[0]->end)),
                               std::nullopt});
    });
    return out;
}

std::vector<CallEdge> PythonExtractor::extract_calls(std::string_view content, const std::string& file,
                                                     const std::vector<FunctionDef>& functions) const {
    // NearestAbove is used here, where the other extractors pass FirstAbove.
    return call_edges(content, file, functions, kCallPattern, CallerRule::NearestAbove);
}

std::vector<ImportEdge> PythonExtractor::extract_imports(std::string_view content, const std::string& file) const {
    namespace text = mavo_base::text;
    std::vector<ImportEdge> out;
    patterns::for_each(patterns::compile(kImport), content, [&](const patterns::Groups& g) {
        const std::string_view module = patterns::group(g, content, 1);
        std::string_view names = patterns::group(g, content, 2);
        // Example: "from os import path as p, sep" has module "os" and names "path as p, sep". The
        // first round gives os.path with name path, the second os.sep with name sep. The loop ends
        // at the piece that has no comma after it.
        for (std::size_t start = 0;;) {
            const auto comma = names.find(',', start);
            std::string_view name =
                text::trim(names.substr(start, comma == std::string_view::npos ? comma : comma - start));
            // The alias is dropped, so the edge names what is imported. The spaces around "as"
            // keep a name such as "basic" whole.
            if (const auto as = name.find(" as "); as != std::string_view::npos) name = text::trim(name.substr(0, as));
            // A trailing comma leaves an empty piece, and a star names nothing in particular;
            // neither gives an edge. In the plain form "import os.path" the dotted name serves as
            // both path and name.
            if (!name.empty() && name != "*")
                out.push_back(
                    ImportEdge{file, module.empty() ? std::string(name) : std::string(module) + "." + std::string(name),
                               std::string(name)});
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    });
    return out;
}

}  // namespace code_analyzer::extract
