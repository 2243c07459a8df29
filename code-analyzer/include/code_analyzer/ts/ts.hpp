#pragma once
// The syntax-tree analyzers: one per language, each parses a file with its
// tree-sitter grammar and walks the tree for functions, classes, call sites
// and imports. Walks keep their own stacks, so nesting depth is bounded by
// memory, not by the thread's stack.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "code_analyzer/analyzer/model.hpp"

extern "C" {
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
}

namespace code_analyzer::ts {

// Owns one syntax tree.
class Tree {
public:
    explicit Tree(TSTree* t = nullptr) : t_(t) {}
    ~Tree() { if (t_) ts_tree_delete(t_); }
    Tree(Tree&& o) noexcept : t_(o.t_) { o.t_ = nullptr; }
    Tree& operator=(Tree&& o) noexcept {
        if (this != &o) {
            if (t_) ts_tree_delete(t_);
            t_ = o.t_;
            o.t_ = nullptr;
        }
        return *this;
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    TSNode root() const { return ts_tree_root_node(t_); }
    TSTree* get() const { return t_; }

private:
    TSTree* t_;
};

// What a parse on this thread may cost, while a ParseLimits lives: the
// parse is paused every few hundredths of a second to ask the stop check,
// and to measure the tree's memory against its bound (measured only inside
// a pooled parse scope). A stopped parse throws ParseStopped, a tree over
// its bound TreeTooLarge; either leaves the parser ready for the next file.
struct ParseLimits {
    std::function<bool()> cancelled;
    std::size_t max_tree_bytes = 0;  // 0: no bound
    explicit ParseLimits(std::function<bool()> stop, std::size_t max_bytes = 0);
    ~ParseLimits();
    ParseLimits(const ParseLimits&) = delete;
    ParseLimits& operator=(const ParseLimits&) = delete;

private:
    const ParseLimits* outer_;
};

struct ParseStopped : std::runtime_error {
    ParseStopped() : std::runtime_error("parse stopped") {}
};
struct TreeTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses the whole text with a grammar. A grammar the library refuses, or a
// parser that gives no tree, is a set-up fault and throws std::runtime_error.
Tree parse_with(const TSLanguage* language, std::string_view content);

// The four record lists of one file.
struct FileRecords {
    std::vector<FunctionDef> functions;
    std::vector<ClassDef> classes;
    std::vector<CallEdge> calls;
    std::vector<ImportEdge> imports;
};

class LanguageAnalyzer {
public:
    virtual ~LanguageAnalyzer() = default;
    virtual std::string name() const = 0;
    virtual Tree parse(std::string_view content) const = 0;
    virtual std::vector<FunctionDef> extract_functions(const Tree&, std::string_view content,
                                                       const std::string& file) const = 0;
    virtual std::vector<ClassDef> extract_classes(const Tree&, std::string_view content,
                                                  const std::string& file) const = 0;
    virtual std::vector<CallEdge> extract_calls(const Tree&, std::string_view content, const std::string& file,
                                                const std::vector<FunctionDef>& functions) const = 0;
    virtual std::vector<ImportEdge> extract_imports(const Tree&, std::string_view content,
                                                    const std::string& file) const = 0;
    // All four at once; the same as the four calls in turn. A walker may
    // gather them in one pass over the tree.
    virtual FileRecords extract_all(const Tree& tree, std::string_view content, const std::string& file) const {
        FileRecords r;
        r.functions = extract_functions(tree, content, file);
        r.classes = extract_classes(tree, content, file);
        r.calls = extract_calls(tree, content, file, r.functions);
        r.imports = extract_imports(tree, content, file);
        return r;
    }
};

// The analyzer of a language name, compared after lower-casing: "c", "cpp",
// "go", "java", "rust", "python", "javascript",
// "typescript"; none for any other name.
std::unique_ptr<LanguageAnalyzer> analyzer_for(std::string_view language);

// The text of a node's byte range, when both ends fall on character
// boundaries of the content; none for a null node.
std::optional<std::string> node_text(TSNode node, std::string_view content);

// One edge {file, module, name} per non-empty name, in order.
std::vector<ImportEdge> import_edges_from_names(const std::vector<std::string>& names, const std::string& file,
                                                const std::string& module);

}  // namespace code_analyzer::ts
