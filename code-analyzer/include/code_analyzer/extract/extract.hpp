#pragma once
// The regular-expression extractors: one per language, each finds the
// functions, classes, call sites and imports of one file by running fixed
// patterns over its text, without a syntax tree. They stand behind the
// syntax-tree analyzers: the per-file driver asks for one only when a
// language has no analyzer.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_analyzer/analyzer/model.hpp"

namespace code_analyzer::extract {

class LanguageExtractor {
public:
    virtual ~LanguageExtractor() = default;
    virtual std::vector<FunctionDef> extract_functions(std::string_view content, const std::string& file) const = 0;
    virtual std::vector<ClassDef> extract_classes(std::string_view content, const std::string& file) const = 0;
    // functions: what extract_functions gave for the same file.
    virtual std::vector<CallEdge> extract_calls(std::string_view content, const std::string& file,
                                                const std::vector<FunctionDef>& functions) const = 0;
    virtual std::vector<ImportEdge> extract_imports(std::string_view content, const std::string& file) const = 0;
    virtual std::string name() const = 0;
};

// The extractor of a language name, compared after lower-casing: "c" and
// "cpp" (named "c"), "go", "java", "rust", "python", "javascript" and
// "typescript" (both named "javascript"); none for any other name.
std::unique_ptr<LanguageExtractor> extractor_for(std::string_view language);

// Parameter entries: the text split at every "," (the piece after the last
// one always counts, even when empty), one entry per piece.

// Each piece trimmed, up to its first ":" (not trimmed again).
std::vector<std::string> param_names(std::string_view params);

namespace c {
// The last word of each piece, after its last "*".
std::vector<std::string> collect_params(std::string_view params);
}  // namespace c

namespace go {
// The last word of each piece (in Go's name-then-type order, the type).
std::vector<std::string> collect_params(std::string_view params);
}  // namespace go

namespace java {
// The last word of each piece, before its first "[".
std::vector<std::string> collect_params(std::string_view params);
}  // namespace java

namespace rust {
// Each piece trimmed, up to its first ":", trimmed again.
std::vector<std::string> collect_params(std::string_view params);
}  // namespace rust

namespace python {
// Every entry of param_names.
std::vector<std::string> collect_params(std::string_view params);

// The triple-quoted text that follows `pos` after white space, trimmed;
// none when pos is no character boundary, when no triple quote follows,
// when it is not closed, or when nothing is left after trimming.
std::optional<std::string> docstring(std::string_view text, std::size_t pos);
}  // namespace python

}  // namespace code_analyzer::extract
