/*
 * Stamps out one stateless analyzer class per language from two macros, each class tying a name
 * and a Tree-sitter grammar to its own extraction methods. A caller first turns text into a Tree
 * with parse, then hands that tree to the extraction methods with the text and the file path.
 * Nodes hold byte offsets rather than text, so the extraction methods need the same content that
 * was parsed.
 */
#pragma once
// The eight analyzers behind ts::analyzer_for.

#include "code_analyzer/ts/ts.hpp"

namespace code_analyzer::ts {

// The grammar argument is the bare name of a function, which parse calls itself. The extraction
// methods are only declared here, so a language added with this macro also needs its four
// definitions in a source file. extract_all is not overridden and stays as the base class has it.
#define TARNEL_TS_ANALYZER(Class, lang_name, grammar)                                                       \
    class Class final : public LanguageAnalyzer {                                                          \
    public:                                                                                                \
        std::string name() const override { return lang_name; }                                           \
        Tree parse(std::string_view content) const override { return parse_with(grammar(), content); }    \
        std::vector<FunctionDef> extract_functions(const Tree&, std::string_view,                         \
                                                   const std::string&) const override;                    \
        std::vector<ClassDef> extract_classes(const Tree&, std::string_view, const std::string&) const override; \
        std::vector<CallEdge> extract_calls(const Tree&, std::string_view, const std::string&,             \
                                            const std::vector<FunctionDef>&) const override;               \
        std::vector<ImportEdge> extract_imports(const Tree&, std::string_view,                            \
                                                const std::string&) const override;                       \
    };

// C and C++ text with the annotation macros a grammar cannot know blanked
// out (same length, so every offset holds), then parsed.
Tree parse_c_family(const TSLanguage* language, std::string_view content);
// The text with those macros replaced by spaces.
std::string blank_annotation_macros(std::string_view content);

// Parsing goes through blanking first: in "class FMT_API Foo {" the seven bytes of FMT_API become
// spaces and Foo stays at byte 14, so names can still be cut from the unblanked content.
// extract_all has its own walk beside the four single-list methods, so a change to an extraction
// rule must be made in both for their results to agree.
#define TARNEL_TS_ONE_PASS_ANALYZER(Class, lang_name, grammar)                                              \
    class Class final : public LanguageAnalyzer {                                                          \
    public:                                                                                                \
        std::string name() const override { return lang_name; }                                           \
        Tree parse(std::string_view content) const override { return parse_c_family(grammar(), content); } \
        std::vector<FunctionDef> extract_functions(const Tree&, std::string_view,                         \
                                                   const std::string&) const override;                    \
        std::vector<ClassDef> extract_classes(const Tree&, std::string_view, const std::string&) const override; \
        std::vector<CallEdge> extract_calls(const Tree&, std::string_view, const std::string&,             \
                                            const std::vector<FunctionDef>&) const override;               \
        std::vector<ImportEdge> extract_imports(const Tree&, std::string_view,                            \
                                                const std::string&) const override;                       \
        FileRecords extract_all(const Tree&, std::string_view, const std::string&) const override;        \
    };

// Both classes forward to the same walkers with a cpp flag. When it is false, class and union
// nodes are not recorded and the walk does not descend into a struct.
TARNEL_TS_ONE_PASS_ANALYZER(CAnalyzer, "c", tree_sitter_c)
TARNEL_TS_ONE_PASS_ANALYZER(CppAnalyzer, "cpp", tree_sitter_cpp)

#undef TARNEL_TS_ONE_PASS_ANALYZER
TARNEL_TS_ANALYZER(GoAnalyzer, "go", tree_sitter_go)
TARNEL_TS_ANALYZER(JavaAnalyzer, "java", tree_sitter_java)
TARNEL_TS_ANALYZER(RustAnalyzer, "rust", tree_sitter_rust)
TARNEL_TS_ANALYZER(PythonAnalyzer, "python", tree_sitter_python)
TARNEL_TS_ANALYZER(JavaScriptAnalyzer, "javascript", tree_sitter_javascript)
TARNEL_TS_ANALYZER(TypeScriptAnalyzer, "typescript", tree_sitter_typescript)

#undef TARNEL_TS_ANALYZER

}  // namespace code_analyzer::ts
