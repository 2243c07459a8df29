#pragma once
// The six regular-expression extractors behind extract::extractor_for, and
// what they share: the call edges between a file's own functions.

#include "code_analyzer/extract/extract.hpp"

namespace code_analyzer::extract {

#define TARNEL_EXTRACTOR(Class, lang_name)                                                                          \
    class Class final : public LanguageExtractor {                                                                  \
    public:                                                                                                         \
        std::vector<FunctionDef> extract_functions(std::string_view, const std::string&) const override;           \
        std::vector<ClassDef> extract_classes(std::string_view, const std::string&) const override;                \
        std::vector<CallEdge> extract_calls(std::string_view, const std::string&,                                  \
                                            const std::vector<FunctionDef>&) const override;                       \
        std::vector<ImportEdge> extract_imports(std::string_view, const std::string&) const override;              \
        std::string name() const override { return lang_name; }                                                    \
    };

TARNEL_EXTRACTOR(CExtractor, "c")
TARNEL_EXTRACTOR(GoExtractor, "go")
TARNEL_EXTRACTOR(JavaExtractor, "java")
TARNEL_EXTRACTOR(RustExtractor, "rust")
TARNEL_EXTRACTOR(PythonExtractor, "python")
TARNEL_EXTRACTOR(JavaScriptExtractor, "javascript")

#undef TARNEL_EXTRACTOR

// The call site of every language but JavaScript; group 1 the callee.
inline constexpr std::string_view kCallPattern = R"re(\b([a-zA-Z_][a-zA-Z0-9_]*)\s*\()re";

enum class CallerRule {
    // The first function in list order whose line is above the call.
    FirstAbove,
    // The function with the greatest line above the call (in the rule's own
    // terms: the first f above the call with no later-listed g between f and
    // the call, or with g on the call's line).
    NearestAbove,
};

// Edges "file:caller" -> "file:callee" for every match of the call pattern
// whose callee is one of the functions, each pair once, with the line of its
// first call and no column.
std::vector<CallEdge> call_edges(std::string_view content, const std::string& file,
                                 const std::vector<FunctionDef>& functions, std::string_view call_pattern,
                                 CallerRule rule);

// params of a FunctionDef: none when the captured text is blank, else the
// splitter's entries.
std::optional<std::vector<std::string>> params_of(std::string_view captured,
                                                  std::vector<std::string> (*splitter)(std::string_view));

// The text after the last occurrence of `sep` (all of it without one).
std::string after_last(std::string_view text, std::string_view sep);

}  // namespace code_analyzer::extract
