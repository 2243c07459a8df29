// Rust by patterns: function heads, structs and impl blocks at a line
// start, use declarations.
#include <fmt/format.h>

#include "extract/extractors.hpp"
#include "extract/patterns.hpp"
#include "mavo_base/text/utf8.hpp"

namespace code_analyzer::extract {

namespace {

// Generic parameters between the name and the parenthesis are skipped: "pub fn area<T>(w: T, h:
// T)" gives area and "w: T, h: T". The qualifiers are accepted in the order written here.
constexpr std::string_view kFunction =
    R"re((?m)^(?:pub\s+)?(?:async\s+)?(?:unsafe\s+)?(?:extern\s+[^}]+\s+)?fn\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*(?:<[^>]+>)?\(([^)]*)\)(?:\s*->\s*[^=]+)?\s*\{?)re";
// The match stops after the name, so unit, tuple and braced structs are all found.
constexpr std::string_view kStruct =
    R"re((?m)^(?:pub\s+)?(?:(?:unsafe\s+)?(?:extern\s+[^}]+\s+)?)?struct\s+([a-zA-Z_][a-zA-Z0-9_]*))re";
// One plain name must stand between impl and the brace, so "impl A for B {" does not match. The
// name is not captured; extract_classes labels the block by its line instead.
constexpr std::string_view kImpl = R"re((?m)^(?:pub\s+)?impl(?:<[^>]+>)?\s+(?:[a-zA-Z_][a-zA-Z0-9_]*)\s*\{)re";
// The path runs to the semicolon and may span lines, braces included.
constexpr std::string_view kUse = R"re((?m)^use\s+([^;]+);)re";

}  // namespace

std::vector<FunctionDef> RustExtractor::extract_functions(std::string_view content, const std::string& file) const {
    std::vector<FunctionDef> out;
    patterns::LineCounter lines(content);
    patterns::for_each(patterns::compile(kFunction), content, [&](const patterns::Groups& g) {
        out.push_back(FunctionDef{std::string(patterns::group(g, content, 1)), file, lines.at(g[0]->start), 0,
                                  std::nullopt, params_of(patterns::group(g, content, 2), rust::collect_params)});
    });
    return out;
}

std::vector<ClassDef> RustExtractor::extract_classes(std::string_view content, const std::string& file) const {
    std::vector<ClassDef> out;
    patterns::LineCounter struct_lines(content);
    patterns::for_each(patterns::compile(kStruct), content, [&](const patterns::Groups& g) {
        out.push_back(
            ClassDef{std::string(patterns::group(g, content, 1)), file, struct_lines.at(g[0]->start), 0, {}, {}, {}});
    });
    // Impl blocks by line: later stages know them by the "impl@" prefix.
    patterns::LineCounter impl_lines(content);
    patterns::for_each(patterns::compile(kImpl), content, [&](const patterns::Groups& g) {
        const std::uint64_t line = impl_lines.at(g[0]->start);
        // At most one match can start on a line, so the label, for example impl@12, is unique
        // within the file even when a type has several impl blocks.
        out.push_back(ClassDef{fmt::format("impl@{}", line), file, line, 0, {}, {}, {}});
    });
    return out;
}

std::vector<CallEdge> RustExtractor::extract_calls(std::string_view content, const std::string& file,
                                                   const std::vector<FunctionDef>& functions) const {
    return call_edges(content, file, functions, kCallPattern, CallerRule::FirstAbove);
}

std::vector<ImportEdge> RustExtractor::extract_imports(std::string_view content, const std::string& file) const {
    std::vector<ImportEdge> out;
    patterns::for_each(patterns::compile(kUse), content, [&](const patterns::Groups& g) {
        const std::string_view path = patterns::group(g, content, 1);
        // A grouped "use a::{b, c};" gives one edge, not one per name. The trim removes space left
        // before the semicolon from the name; the path keeps it.
        out.push_back(ImportEdge{file, std::string(path), std::string(mavo_base::text::trim(after_last(path, "::")))});
    });
    return out;
}

}  // namespace code_analyzer::extract
