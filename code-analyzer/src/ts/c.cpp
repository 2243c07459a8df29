// C files with the C grammar and C++ files with the C++ grammar, walked by
// the same rules (C++ adds classes, unions, namespaces and methods). Ids
// join the path and the name with "::" like every other walker, so calls
// resolve against definitions.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_set>

#include "ts/analyzers.hpp"
#include "ts/walk.hpp"

namespace code_analyzer::ts {

using namespace detail;

namespace {

// Words no definition is named after. Error recovery around unknown macros
// ("__BEGIN_DECLS struct s {", "FMT_API noexcept") can make one of them the
// declarator of a definition.
bool reserved_word(std::string_view s) {
    static const std::unordered_set<std::string_view> words = {
        "alignas", "alignof", "asm", "auto", "bool", "break", "case", "catch", "char", "char8_t", "char16_t",
        "char32_t", "class", "co_await", "co_return", "co_yield", "concept", "const", "consteval", "constexpr",
        "constinit", "const_cast", "continue", "decltype", "default", "delete", "do", "double", "dynamic_cast",
        "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
        "int", "long", "mutable", "namespace", "new", "noexcept", "nullptr", "operator", "private", "protected",
        "public", "register", "reinterpret_cast", "requires", "restrict", "return", "short", "signed", "sizeof",
        "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local", "throw",
        "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
        "wchar_t", "while", "_Bool", "_Complex", "_Atomic", "_Noreturn", "_Static_assert", "_Thread_local"};
    return words.contains(s);
}

// A name a definition can carry: an identifier (a destructor's "~" in
// front allowed), not a reserved word. Operators, empty texts and pieces
// of misread declarations are none.
bool usable_name(std::string_view s) {
    if (s.starts_with('~')) s.remove_prefix(1);
    if (s.empty() || reserved_word(s)) return false;
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (!(std::isalpha(c0) || c0 == '_' || c0 >= 0x80)) return false;
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '_' || c >= 0x80;
    });
}

// The declarator that names a definition: below any pointer or reference
// declarators (a function returning a pointer), the function declarator if
// there is one.
TSNode naming_declarator(TSNode def) {
    TSNode d = field(def, "declarator");
    for (;;) {
        if (is(d, "pointer_declarator") || is(d, "attributed_declarator")) {
            const TSNode inner = field(d, "declarator");
            if (ts_node_is_null(inner)) break;
            d = inner;
        } else if (is(d, "reference_declarator") && ts_node_named_child_count(d) > 0) {
            d = ts_node_named_child(d, ts_node_named_child_count(d) - 1);
        } else {
            break;
        }
    }
    return d;
}

// The name node below a function declarator's own declarator: through
// parentheses ("(lua_close)"), scopes ("ns::C::f" gives f) and template
// arguments ("f<int>").
TSNode name_node(TSNode n) {
    for (int guard = 0; guard < 64 && !ts_node_is_null(n); ++guard) {
        if (is(n, "parenthesized_declarator") || is(n, "pointer_declarator")) {
            if (ts_node_named_child_count(n) == 0) return TSNode{};
            const TSNode inner = field(n, "declarator");
            n = ts_node_is_null(inner) ? ts_node_named_child(n, ts_node_named_child_count(n) - 1) : inner;
        } else if (is(n, "qualified_identifier") || is(n, "template_function")) {
            n = field(n, "name");
        } else {
            return n;
        }
    }
    return TSNode{};
}

std::optional<std::string> function_name(TSNode def, std::string_view content) {
    const TSNode d = naming_declarator(def);
    if (ts_node_is_null(d)) return std::nullopt;
    if (!is(d, "function_declarator")) {
        auto name = text(name_node(d), content);
        if (name && usable_name(*name)) return name;
        return std::nullopt;
    }
    // "API type name (args)": the unknown macro in front takes the type's
    // place, the type the name's, and the real name is left in an error
    // node before the parameters.
    for (TSNode c : children(d))
        if (is(c, "ERROR")) {
            std::optional<std::string> last;
            for (TSNode e : children(c))
                if (is(e, "identifier"))
                    if (auto t = text(e, content)) last = std::move(t);
            if (last && usable_name(*last)) return last;
        }
    TSNode inner = field(d, "declarator");
    // "API int (name) (args)": read as "int" called with a parameter of
    // type "name".
    if (is(inner, "function_declarator")) {
        const TSNode list = field(inner, "parameters");
        std::vector<TSNode> params;
        for (TSNode p : children(list))
            if (is(p, "parameter_declaration")) params.push_back(p);
        if (params.size() == 1 && ts_node_is_null(field(params[0], "declarator")) &&
            is(field(params[0], "type"), "type_identifier"))
            if (auto t = text(field(params[0], "type"), content); t && usable_name(*t)) return t;
        return std::nullopt;
    }
    auto name = text(name_node(inner), content);
    if (name && usable_name(*name)) return name;
    return std::nullopt;
}

// "class API Name : Base {": the export macro takes the class name's place,
// and the grammar reads a function of the class type named by what follows,
// with the class body as its body. The real name is the identifier the
// grammar left in an error node after the type, else the declarator. None
// for a real function (a function declarator, or a type with a body).
std::optional<std::string> misread_class_name(TSNode def, std::string_view content) {
    const TSNode type = field(def, "type");
    if (!(is(type, "class_specifier") || is(type, "struct_specifier") || is(type, "union_specifier"))) return std::nullopt;
    if (!ts_node_is_null(field(type, "body")) || ts_node_is_null(field(def, "body"))) return std::nullopt;
    const TSNode declarator = field(def, "declarator");
    if (ts_node_is_null(declarator) || is(declarator, "function_declarator") || is(declarator, "pointer_declarator") ||
        is(declarator, "reference_declarator"))
        return std::nullopt;
    bool after_type = false;
    for (TSNode c : children(def)) {
        if (ts_node_eq(c, type)) {
            after_type = true;
            continue;
        }
        if (!after_type) continue;
        if (!is(c, "ERROR")) break;
        for (TSNode e : children(c))
            if (is(e, "identifier") || is(e, "type_identifier")) {
                auto t = text(e, content);
                if (t && usable_name(*t)) return t;
                break;
            }
        break;
    }
    auto name = text(name_node(declarator), content);
    if (name && usable_name(*name)) return name;
    return std::nullopt;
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
// extern "C" block, a namespace, a class body, a template or a preprocessor
// block), in a typedef, or in a declaration at one of those places
// ("struct S { ... } s;"); not those local to a function or inside a
// parameter or field. Error nodes left by unknown macros are looked through.
bool file_level(std::string_view kind) {
    static const char* const kinds[] = {"translation_unit", "declaration_list",  "preproc_if",
                                        "preproc_ifdef",    "preproc_else",      "preproc_elif",
                                        "preproc_elifdef",  "field_declaration_list", "template_declaration"};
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
    if (parent == "declaration" || parent == "field_declaration") parent = next();
    return file_level(parent);
}

bool class_kind(TSNode n, bool cpp) {
    return is(n, "struct_specifier") || (cpp && (is(n, "class_specifier") || is(n, "union_specifier")));
}

std::vector<FunctionDef> functions_of(const Tree& tree, std::string_view content, const std::string& file) {
    std::vector<FunctionDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "function_definition")) return true;
        if (misread_class_name(n, content)) return false;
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

std::vector<ClassDef> classes_of(const Tree& tree, std::string_view content, const std::string& file, bool cpp) {
    std::vector<ClassDef> out;
    walk(tree.root(), [&](TSNode n, const std::vector<TSNode>& up) {
        if (is(n, "function_definition") && ts_node_is_null(nearest(up, [](TSNode a) { return is(a, "function_definition"); })))
            if (auto t = misread_class_name(n, content)) {
                out.push_back(ClassDef{std::move(*t), file, line_of(n), col_of(n), {}, {}, {}});
                return false;
            }
        if (is(n, "function_definition") && !cpp) return false;
        if (is(n, "compound_statement")) return false;  // local types
        if (!class_kind(n, cpp)) return true;
        // Only a definition with a body: "struct S;" and "typedef struct S S;"
        // declare a name and define nothing.
        if (type_declaration(up) && !ts_node_is_null(field(n, "body"))) {
            TSNode name = field(n, "name");
            if (is(name, "qualified_identifier")) name = name_node(name);
            if (auto t = text(name, content); t && usable_name(*t))
                out.push_back(ClassDef{std::move(*t), file, line_of(n), col_of(n), {}, {}, {}});
        }
        return cpp;  // nested classes
    });
    return out;
}

// The called name: a plain identifier, or in C++ the last name of a scoped
// or templated callee.
std::optional<std::string> callee_of(TSNode fn, std::string_view content, bool cpp) {
    if (is(fn, "identifier")) return text(fn, content);
    if (cpp && (is(fn, "qualified_identifier") || is(fn, "template_function"))) {
        const TSNode n = name_node(fn);
        if (is(n, "identifier")) return text(n, content);
    }
    return std::nullopt;
}

// Every call by name inside a function, once per caller and callee; the
// callee need not be defined in this file (the resolver finds it in the
// project, or leaves it unresolved).
std::vector<CallEdge> calls_of(const Tree& tree, std::string_view content, const std::string& file, bool cpp) {
    std::vector<CallEdge> out;
    std::unordered_set<std::string> seen;
    walk_scoped(tree.root(), [](TSNode a) { return is(a, "function_definition"); }, [&](TSNode n, TSNode scope, const std::vector<TSNode>&) {
        if (!is(n, "call_expression")) return true;
        auto callee = callee_of(field(n, "function"), content, cpp);
        if (!callee || !usable_name(*callee)) return true;
        std::string from = file + "::<top>";
        const TSNode def = scope;
        if (!ts_node_is_null(def) && !misread_class_name(def, content))
            if (auto caller = function_name(def, content)) from = file + "::" + *caller;
        std::string to = file + "::" + *callee;
        if (seen.insert(from + "->" + to).second)
            out.push_back(CallEdge{std::move(from), std::move(to), "direct", std::nullopt, std::nullopt});
        return true;
    });
    return out;
}

std::vector<ImportEdge> includes_of(const Tree& tree, std::string_view content, const std::string& file) {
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

// The four lists in one walk: the walk dominates the time of a C file.
// Each list comes out in the order its own walk would give.
FileRecords all_of(const Tree& tree, std::string_view content, const std::string& file, bool cpp) {
    FileRecords r;
    std::unordered_set<std::string> seen;
    TSNode named_for{};
    std::optional<std::string> caller;
    walk_scoped(tree.root(), [](TSNode a) { return is(a, "function_definition"); }, [&](TSNode n, TSNode scope, const std::vector<TSNode>& up) {
        const char* kind = ts_node_type(n);
        switch (kind[0]) {
            case 'f':
                if (std::strcmp(kind, "function_definition") == 0) {
                    // Only outermost definitions are functions of the file.
                    if (ts_node_is_null(scope)) {
                        if (auto t = misread_class_name(n, content)) {
                            r.classes.push_back(ClassDef{std::move(*t), file, line_of(n), col_of(n), {}, {}, {}});
                            return true;
                        }
                        auto params = parameter_entries(n, content);
                        if (auto name = function_name(n, content)) {
                            FunctionDef f{std::move(*name), file, line_of(n), col_of(n), std::nullopt, std::nullopt};
                            if (!params.empty()) f.params = std::move(params);
                            r.functions.push_back(std::move(f));
                        }
                    }
                }
                return true;
            case 'c':
                if (std::strcmp(kind, "call_expression") == 0) {
                    auto callee = callee_of(field(n, "function"), content, cpp);
                    if (!callee || !usable_name(*callee)) return true;
                    if (!ts_node_eq(named_for, scope)) {
                        named_for = scope;
                        caller = ts_node_is_null(scope) || misread_class_name(scope, content)
                                     ? std::nullopt
                                     : function_name(scope, content);
                    }
                    std::string from = file + "::" + (caller ? *caller : std::string("<top>"));
                    std::string to = file + "::" + *callee;
                    if (seen.insert(from + "->" + to).second)
                        r.calls.push_back(CallEdge{std::move(from), std::move(to), "direct", std::nullopt, std::nullopt});
                    return true;
                }
                if (!cpp || std::strcmp(kind, "class_specifier") != 0) return true;
                break;
            case 's':
                if (std::strcmp(kind, "struct_specifier") != 0) return true;
                break;
            case 'u':
                if (!cpp || std::strcmp(kind, "union_specifier") != 0) return true;
                break;
            case 'p':
                if (std::strcmp(kind, "preproc_include") == 0) {
                    if (auto t = text(field(n, "path"), content)) {
                        std::string_view s = *t;
                        while (!s.empty() && s.front() == '"') s.remove_prefix(1);
                        while (!s.empty() && s.back() == '"') s.remove_suffix(1);
                        while (!s.empty() && s.front() == '<') s.remove_prefix(1);
                        while (!s.empty() && s.back() == '>') s.remove_suffix(1);
                        r.imports.push_back(ImportEdge{file, std::string(s), std::string(s)});
                    }
                    return false;
                }
                return true;
            default:
                return true;
        }
        // A struct, class or union: a type of its own when declared where
        // types are, with a body.
        if (type_declaration(up) && !ts_node_is_null(field(n, "body"))) {
            TSNode name = field(n, "name");
            if (is(name, "qualified_identifier")) name = name_node(name);
            if (auto t = text(name, content); t && usable_name(*t))
                r.classes.push_back(ClassDef{std::move(*t), file, line_of(n), col_of(n), {}, {}, {}});
        }
        return cpp;  // C++ nests classes; a C struct holds nothing else of ours
    });
    return r;
}

}  // namespace

FileRecords CAnalyzer::extract_all(const Tree& tree, std::string_view content, const std::string& file) const {
    return all_of(tree, content, file, false);
}
FileRecords CppAnalyzer::extract_all(const Tree& tree, std::string_view content, const std::string& file) const {
    return all_of(tree, content, file, true);
}

std::vector<FunctionDef> CAnalyzer::extract_functions(const Tree& tree, std::string_view content,
                                                      const std::string& file) const {
    return functions_of(tree, content, file);
}
std::vector<ClassDef> CAnalyzer::extract_classes(const Tree& tree, std::string_view content,
                                                 const std::string& file) const {
    return classes_of(tree, content, file, false);
}
std::vector<CallEdge> CAnalyzer::extract_calls(const Tree& tree, std::string_view content, const std::string& file,
                                               const std::vector<FunctionDef>&) const {
    return calls_of(tree, content, file, false);
}
std::vector<ImportEdge> CAnalyzer::extract_imports(const Tree& tree, std::string_view content,
                                                   const std::string& file) const {
    return includes_of(tree, content, file);
}

std::vector<FunctionDef> CppAnalyzer::extract_functions(const Tree& tree, std::string_view content,
                                                        const std::string& file) const {
    return functions_of(tree, content, file);
}
std::vector<ClassDef> CppAnalyzer::extract_classes(const Tree& tree, std::string_view content,
                                                   const std::string& file) const {
    return classes_of(tree, content, file, true);
}
std::vector<CallEdge> CppAnalyzer::extract_calls(const Tree& tree, std::string_view content, const std::string& file,
                                                 const std::vector<FunctionDef>&) const {
    return calls_of(tree, content, file, true);
}
std::vector<ImportEdge> CppAnalyzer::extract_imports(const Tree& tree, std::string_view content,
                                                     const std::string& file) const {
    return includes_of(tree, content, file);
}

}  // namespace code_analyzer::ts
