// C and C++ files, read with the C grammar. Ids join the path and the name
// with "::" like every other walker, so calls resolve against definitions.
#include <unordered_set>

#include "ts/analyzers.hpp"
#include "ts/walk.hpp"

namespace code_analyzer::ts {

using namespace detail;

namespace {

// Error recovery around unknown macros ("__BEGIN_DECLS struct s {") can
// make a keyword the declarator of a definition; no function has such a
// name.
bool c_keyword(std::string_view s) {
    static const char* const words[] = {"struct", "union",  "enum",   "typedef", "static",   "extern", "const",
                                        "if",     "else",   "while",  "for",     "do",       "switch", "case",
                                        "return", "sizeof", "inline", "signed",  "unsigned", "void",   "volatile"};
    for (const char* w : words)
        if (s == w) return true;
    return false;
}

// The declarator that names a definition: below any pointer declarators
// (a function returning a pointer), the function declarator if there is one.
TSNode naming_declarator(TSNode def) {
    TSNode d = field(def, "declarator");
    while (is(d, "pointer_declarator")) {
        const TSNode inner = field(d, "declarator");
        if (ts_node_is_null(inner)) break;
        d = inner;
    }
    return d;
}

std::optional<std::string> function_name(TSNode def, std::string_view content) {
    const TSNode d = naming_declarator(def);
    if (ts_node_is_null(d)) return std::nullopt;
    const TSNode inner = field(d, "declarator");
    auto name = text(ts_node_is_null(inner) ? d : inner, content);
    if (name && c_keyword(*name)) return std::nullopt;
    return name;
}

std::vector<std::string> parameter_entries(TSNode def, std::string_view content) {
    std::vector<std::string> out;
    const TSNode d = naming_declarator(def);
    if (!is(d, "function_declarator")) return out;
    const TSNode list = field(d, "parameters");
    if (ts_node_is_null(list)) return out;
    for (TSNode p : children(list)) {
        if (!is(p, "parameter_declaration")) continue;
        const uint32_t n = ts_node_child_count(p);
        if (n == 0) continue;
        if (auto t = text(ts_node_child(p, n - 1), content)) out.push_back(std::move(*t));
    }
    return out;
}

// Structs declared as types of their own: at file level (also inside an
// extern "C" block or a preprocessor block), in a typedef, or in a
// declaration at one of those places ("struct S { ... } s;"); not those
// local to a function or inside a parameter or field. Error nodes left by
// unknown macros are looked through.
bool file_level(std::string_view kind) {
    static const char* const kinds[] = {"translation_unit", "declaration_list", "preproc_if",     "preproc_ifdef",
                                        "preproc_else",     "preproc_elif",     "preproc_elifdef"};
    for (const char* k : kinds)
        if (kind == k) return true;
    return false;
}

bool type_declaration(const std::vector<TSNode>& ancestors) {
    auto it = ancestors.rbegin();
    auto next = [&]() -> std::string_view {
        while (it != ancestors.rend() && is(*it, "ERROR")) ++it;
        return it == ancestors.rend() ? std::string_view() : std::string_view(ts_node_type(*it++));
    };
    std::string_view parent = next();
    if (parent == "type_definition") return true;
    if (parent == "declaration") parent = next();
    return file_level(parent);
}

}  // namespace

std::vector<FunctionDef> CAnalyzer::extract_functions(const Tree& tree, std::string_view content,
                                                      const std::string& file) const {
    std::vector<FunctionDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "function_definition")) return true;
        auto params = parameter_entries(n, content);
        if (auto name = function_name(n, content)) {
            FunctionDef f{std::move(*name), file, line_of(n), col_of(n), std::nullopt, std::nullopt};
            if (!params.empty()) f.params = std::move(params);
            out.push_back(std::move(f));
        }
        return false;
    });
    return out;
}

std::vector<ClassDef> CAnalyzer::extract_classes(const Tree& tree, std::string_view content,
                                                 const std::string& file) const {
    std::vector<ClassDef> out;
    walk(tree.root(), [&](TSNode n, const std::vector<TSNode>& up) {
        if (!is(n, "struct_specifier")) return true;
        // Only a definition with a body: "struct S;" and "typedef struct S S;"
        // declare a name and define nothing.
        if (type_declaration(up) && !ts_node_is_null(field(n, "body"))) {
            if (auto name = text(field(n, "name"), content))
                out.push_back(ClassDef{std::move(*name), file, line_of(n), col_of(n), {}, {}, {}});
        }
        return false;
    });
    return out;
}

std::vector<CallEdge> CAnalyzer::extract_calls(const Tree& tree, std::string_view content, const std::string& file,
                                               const std::vector<FunctionDef>& functions) const {
    std::vector<CallEdge> out;
    std::unordered_set<std::string> names;
    for (const auto& f : functions) names.insert(f.name);
    std::unordered_set<std::string> seen;
    walk_scoped(tree.root(), [](TSNode a) { return is(a, "function_definition"); }, [&](TSNode n, TSNode scope, const std::vector<TSNode>&) {
        if (!is(n, "call_expression")) return true;
        const TSNode fn = field(n, "function");
        if (!is(fn, "identifier")) return true;
        auto callee = text(fn, content);
        if (!callee || !names.contains(*callee)) return true;
        std::string from = file + "::<top>";
        const TSNode def = scope;
        if (!ts_node_is_null(def))
            if (auto caller = function_name(def, content)) from = file + "::" + *caller;
        std::string to = file + "::" + *callee;
        if (seen.insert(from + "->" + to).second)
            out.push_back(CallEdge{std::move(from), std::move(to), "direct", std::nullopt, std::nullopt});
        return true;
    });
    return out;
}

std::vector<ImportEdge> CAnalyzer::extract_imports(const Tree& tree, std::string_view content,
                                                   const std::string& file) const {
    std::vector<ImportEdge> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "preproc_include")) return true;
        if (auto t = text(field(n, "path"), content)) {
            std::string_view s = *t;
            while (!s.empty() && s.front() == '"') s.remove_prefix(1);
            while (!s.empty() && s.back() == '"') s.remove_suffix(1);
            while (!s.empty() && s.front() == '<') s.remove_prefix(1);
            while (!s.empty() && s.back() == '>') s.remove_suffix(1);
            out.push_back(ImportEdge{file, std::string(s), std::string(s)});
        }
        return false;
    });
    return out;
}

}  // namespace code_analyzer::ts
