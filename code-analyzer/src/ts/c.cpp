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

// "MACRO MACRO Name(args) : member_(x) {": with the unknown macros in front
// the grammar puts the real declarator into an error node ending at the
// ":" and reads the member initializer as the function's declarator. The
// real one is the function declarator in that error node; a null node when
// the definition is not read that way.
TSNode misread_initializer(TSNode def) {
    const TSNode declarator = field(def, "declarator");
    if (!is(declarator, "function_declarator")) return TSNode{};
    const uint32_t count = ts_node_child_count(def);
    for (uint32_t i = 0; i < count; ++i) {
        const TSNode c = ts_node_child(def, i);
        if (ts_node_eq(c, declarator)) break;
        if (!is(c, "ERROR")) continue;
        const uint32_t n = ts_node_child_count(c);
        if (n < 2 || !is(ts_node_child(c, n - 1), ":")) continue;
        const TSNode real = ts_node_child(c, n - 2);
        if (is(real, "function_declarator")) return real;
    }
    return TSNode{};
}

// The declarator that names a definition: below any pointer or reference
// declarators (a function returning a pointer), the function declarator if
// there is one.
TSNode naming_declarator(TSNode def) {
    if (const TSNode real = misread_initializer(def); !ts_node_is_null(real)) return real;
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
        // A name with template arguments and no parameter list defines no
        // function: "MACRO MACRO template <class T> struct S {" reads as a
        // definition of "MACRO<class T>" with the struct's body.
        if (is(d, "template_function")) return std::nullopt;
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

// "FMT_CATCH(...) {}" or "TEST(a, b) { ... }" where declarations stand: a
// macro called with a block after it, which C++ reads as a definition
// without a return type. Only constructors, destructors and conversions
// have none, and outside their class they are named with it ("C::C"). The
// definition's ancestors are up[0, depth). Only a definition made of a
// plain name, its parentheses and a block is one; anything more (a macro
// for the return type with the real name after it) is left to the naming
// rules.
bool macro_block(TSNode def, std::string_view content, const std::vector<TSNode>& up, std::size_t depth) {
    if (ts_node_named_child_count(def) != 2 || !ts_node_is_null(field(def, "type"))) return false;
    const TSNode d = field(def, "declarator");
    if (!is(d, "function_declarator") || !is(field(d, "declarator"), "identifier") ||
        !is(field(def, "body"), "compound_statement"))
        return false;
    const uint32_t count = ts_node_named_child_count(d);
    for (uint32_t i = 0; i < count; ++i)
        if (is(ts_node_named_child(d, i), "ERROR")) return false;
    // Named as macros are, in capitals: a constructor inside a class the
    // grammar lost track of ("tuple() {}") keeps its name.
    const TSNode name = field(d, "declarator");
    bool letter = false;
    for (uint32_t i = ts_node_start_byte(name), end = ts_node_end_byte(name); i < end && i < content.size(); ++i) {
        const char c = content[i];
        if (c >= 'a' && c <= 'z') return false;
        letter = letter || (c >= 'A' && c <= 'Z');
    }
    if (!letter) return false;
    while (depth > 0) {
        const std::string_view kind = ts_node_type(up[depth - 1]);
        if (kind == "template_declaration" || kind.starts_with("preproc_")) {
            --depth;
            continue;
        }
        return kind == "translation_unit" || kind == "declaration_list";
    }
    return false;
}

// The same for a definition found as the scope of a node below it, whose
// ancestors include the definition.
bool macro_block_scope(TSNode def, std::string_view content, const std::vector<TSNode>& up) {
    for (std::size_t i = up.size(); i-- > 0;)
        if (ts_node_eq(up[i], def)) return macro_block(def, content, up, i);
    return false;
}

std::vector<FunctionDef> functions_of(const Tree& tree, std::string_view content, const std::string& file, bool cpp) {
    std::vector<FunctionDef> out;
    walk(tree.root(), [&](TSNode n, const std::vector<TSNode>& up) {
        if (!is(n, "function_definition")) return true;
        // "S() = default;", "S(const S&) = delete;": no body, no definition.
        if (ts_node_is_null(field(n, "body"))) return false;
        if (misread_class_name(n, content)) return false;
        if (cpp && macro_block(n, content, up, up.size())) return false;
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
    walk_scoped(tree.root(), [](TSNode a) { return is(a, "function_definition"); }, [&](TSNode n, TSNode scope, const std::vector<TSNode>& up) {
        if (!is(n, "call_expression")) return true;
        auto callee = callee_of(field(n, "function"), content, cpp);
        if (!callee || !usable_name(*callee)) return true;
        std::string from = file + "::<top>";
        const TSNode def = scope;
        if (!ts_node_is_null(def) && !misread_class_name(def, content) && !(cpp && macro_block_scope(def, content, up)))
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
                        if (ts_node_is_null(field(n, "body"))) return true;
                        if (auto t = misread_class_name(n, content)) {
                            r.classes.push_back(ClassDef{std::move(*t), file, line_of(n), col_of(n), {}, {}, {}});
                            return true;
                        }
                        if (cpp && macro_block(n, content, up, up.size())) return true;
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
                        caller = ts_node_is_null(scope) || misread_class_name(scope, content) ||
                                         (cpp && macro_block_scope(scope, content, up))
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
    return functions_of(tree, content, file, false);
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
    return functions_of(tree, content, file, true);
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

namespace {

bool ident_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalpha(u) || c == '_' || u >= 0x80;
}
bool ident_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || u >= 0x80;
}

// An identifier written as a macro's: capitals, digits and "_", with at
// least two capitals ("LEVELDB_EXPORT", "FMT_API", "LOCKS_EXCLUDED").
bool macro_like(std::string_view s) {
    if (s.size() < 2) return false;
    std::size_t capitals = 0;
    for (const char c : s) {
        if (c >= 'A' && c <= 'Z') ++capitals;
        else if (!(c == '_' || (c >= '0' && c <= '9'))) return false;
    }
    return capitals >= 2;
}

struct Token {
    std::size_t begin = 0, end = 0;
    bool ident = false;
};

// A conditional directive line: where it begins and ends (its
// continuations included), which one it is, and how many tokens come
// before it.
struct Conditional {
    enum Kind { open, branch, close } kind = open;
    std::size_t begin = 0, end = 0, tokens_before = 0;
};

// The word after "#" on a directive line.
std::string_view directive_word(std::string_view t, std::size_t hash) {
    std::size_t i = hash + 1;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < t.size() && std::isalpha(static_cast<unsigned char>(t[j]))) ++j;
    return t.substr(i, j - i);
}

// The significant tokens of the text: identifiers, and every other
// character alone; comments, string and character literals and
// preprocessor lines are skipped (the conditional ones are told in
// `conditionals` when it is given).
std::vector<Token> tokens_of(std::string_view t, std::vector<Conditional>* conditionals = nullptr) {
    std::vector<Token> out;
    std::size_t i = 0;
    bool line_start = true;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '\n') {
            line_start = true;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (line_start && c == '#') {  // to the end of the line, its continuations too
            const std::size_t begin = i;
            while (i < t.size() && t[i] != '\n') i += (t[i] == '\\' && i + 1 < t.size()) ? 2 : 1;
            if (conditionals) {
                const std::string_view w = directive_word(t, begin);
                std::optional<Conditional::Kind> kind;
                if (w == "if" || w == "ifdef" || w == "ifndef") kind = Conditional::open;
                else if (w == "elif" || w == "else" || w == "elifdef" || w == "elifndef") kind = Conditional::branch;
                else if (w == "endif") kind = Conditional::close;
                if (kind) conditionals->push_back(Conditional{*kind, begin, std::min(i, t.size()), out.size()});
            }
            continue;
        }
        line_start = false;
        if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
            while (i < t.size() && t[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
            const auto end = t.find("*/", i + 2);
            i = end == std::string_view::npos ? t.size() : end + 2;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < t.size() && t[j] != c && t[j] != '\n') j += t[j] == '\\' ? 2 : 1;
            i = std::min(j + 1, t.size());
            continue;
        }
        if (ident_start(c)) {
            std::size_t j = i + 1;
            while (j < t.size() && ident_char(t[j])) ++j;
            out.push_back(Token{i, j, true});
            i = j;
            continue;
        }
        out.push_back(Token{i, i + 1, false});
        ++i;
    }
    return out;
}

// Whether only white space stands between the token and both ends of its
// line.
bool alone_on_line(std::string_view t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i > 0 && t[i - 1] != '\n'; --i)
        if (t[i - 1] != ' ' && t[i - 1] != '\t') return false;
    for (std::size_t i = end; i < t.size() && t[i] != '\n'; ++i)
        if (t[i] != ' ' && t[i] != '\t' && t[i] != '\r') return false;
    return true;
}

// Words that begin a declaration.
bool declaration_word(std::string_view s) {
    static const std::unordered_set<std::string_view> words = {
        "inline", "static", "constexpr", "consteval", "auto", "void", "bool", "int", "char", "const", "explicit",
        "virtual", "template", "friend", "typename", "unsigned", "signed", "long", "short", "double", "float",
        "extern", "class", "struct", "union", "enum", "typedef", "using", "namespace"};
    return words.contains(s);
}


// A conditional group inside a class head ("class C\n#if X\n : public
// B\n#endif\n{") or after the ":" of a base list or a member initializer
// list. The grammar reads directives only where declarations and
// statements stand; there it loses the class or the constructor. Such a
// group keeps its first branch: its directives and its other branches are
// blanked. Other groups are left to the grammar, every branch kept: inside
// a parameter list its error recovery passes over a group better than it
// reads the bare text ("disable_if_or < void, ... >::type* = 0" read as
// comparisons can cost the rest of the file).
void keep_first_branch_inside_declarations(std::string& out, std::string_view content, const std::vector<Token>& tk,
                                           const std::vector<Conditional>& conditionals) {
    auto is_char = [&](std::size_t k, char c) { return k < tk.size() && !tk[k].ident && content[tk[k].begin] == c; };
    auto word = [&](std::size_t k) { return content.substr(tk[k].begin, tk[k].end - tk[k].begin); };
    auto inside = [&](std::size_t before) {
        if (before == 0) return false;
        const std::size_t p = before - 1;
        if (tk[p].ident) {
            // "class C" before it.
            if (p == 0 || !tk[p - 1].ident) return false;
            const std::string_view w = word(p - 1);
            return w == "class" || w == "struct" || w == "union";
        }
        if (is_char(p, ':')) {
            if (p > 0 && is_char(p - 1, ':')) return false;
            if (p > 0 && tk[p - 1].ident) {
                const std::string_view w = word(p - 1);
                if (w == "public" || w == "private" || w == "protected" || w == "default") return false;
            }
            return true;
        }
        return false;
    };
    // The ranges to blank, blanked once at the end: nested groups each
    // dropping a branch that holds the next would otherwise blank the same
    // text once per level.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    auto blank_range = [&](std::size_t from, std::size_t to) { ranges.emplace_back(from, std::min(to, out.size())); };
    // Open groups: the index of their "#if" and of their first other branch.
    // A group nested in a dropped branch is blanked with it.
    struct Open {
        std::size_t at;
        std::optional<std::size_t> first_branch;
    };
    std::vector<Open> open;
    for (std::size_t d = 0; d < conditionals.size(); ++d) {
        const Conditional& c = conditionals[d];
        if (c.kind == Conditional::open) {
            open.push_back(Open{d, std::nullopt});
            continue;
        }
        if (open.empty()) continue;
        if (c.kind == Conditional::branch) {
            if (!open.back().first_branch) open.back().first_branch = d;
            continue;
        }
        const Open g = open.back();
        open.pop_back();
        const Conditional& head = conditionals[g.at];
        if (!inside(head.tokens_before)) continue;
        blank_range(head.begin, head.end);
        if (g.first_branch) {
            blank_range(conditionals[*g.first_branch].begin, c.end);
        } else {
            blank_range(c.begin, c.end);
        }
    }
    std::sort(ranges.begin(), ranges.end());
    std::size_t done = 0;
    for (const auto& [from, to] : ranges) {
        for (std::size_t b = std::max(from, done); b < to; ++b)
            if (out[b] != '\n') out[b] = ' ';
        done = std::max(done, to);
    }
}

}  // namespace

std::string blank_annotation_macros(std::string_view content) {
    std::string out(content);
    std::vector<Conditional> conditionals;
    const std::vector<Token> all = tokens_of(content, &conditionals);
    keep_first_branch_inside_declarations(out, content, all, conditionals);
    // The macros are read from the text as the first branches leave it.
    const std::vector<Token> tk = conditionals.empty() ? all : tokens_of(out);
    auto word = [&](std::size_t k) { return content.substr(tk[k].begin, tk[k].end - tk[k].begin); };
    auto is_char = [&](std::size_t k, char c) { return k < tk.size() && !tk[k].ident && content[tk[k].begin] == c; };
    // The token after a balanced "( ... )" that starts at k (k itself when
    // no "(" is there); tk.size() when it never closes.
    auto after_group = [&](std::size_t k) {
        if (!is_char(k, '(')) return k;
        int depth = 0;
        for (; k < tk.size(); ++k) {
            if (is_char(k, '(')) ++depth;
            else if (is_char(k, ')') && --depth == 0) return k + 1;
        }
        return tk.size();
    };
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k)
            for (std::size_t b = tk[k].begin; b < tk[k].end; ++b) out[b] = ' ';
    };
    // "Name(params) :", "~Name() {", "Name(params) noexcept": a
    // constructor's or destructor's head from k, which has no return type;
    // a macro before it ("FMT_CONSTEXPR rgb(color hex) : r(...)") is taken
    // for the type and the name for a declarator, which derails the parse
    // of the rest of the file. A variable with arguments ("HANDLE h(x);")
    // is none.
    auto constructor_head = [&](std::size_t k) {
        if (is_char(k, '~')) ++k;
        if (k + 1 >= tk.size() || !tk[k].ident || !is_char(k + 1, '(')) return false;
        const std::size_t end = after_group(k + 1);
        if (end >= tk.size()) return false;
        if (is_char(end, '{')) return true;
        if (is_char(end, ':')) return !is_char(end + 1, ':');
        return tk[end].ident && word(end) == "noexcept";
    };
    for (std::size_t k = 0; k < tk.size(); ++k) {
        if (!tk[k].ident || !macro_like(word(k))) continue;
        const std::size_t next = after_group(k + 1);
        const std::string_view prev = k > 0 && tk[k - 1].ident ? word(k - 1) : std::string_view{};
        // "FMT_BEGIN_NAMESPACE", "__BEGIN_DECLS": a macro alone on its line
        // that opens or closes a scope the grammar cannot see.
        if (next == k + 1 && alone_on_line(content, tk[k].begin, tk[k].end) &&
            (next >= tk.size() || tk[next].ident || is_char(next, '}'))) {
            blank(k, next);
            continue;
        }
        if (next >= tk.size()) continue;
        // "FMT_CONSTEXPR auto f()", "LEVELDB_EXPORT Status DestroyDB(",
        // "FMT_API void vprint(": a macro before a declaration, where a
        // statement or member begins.
        if (next == k + 1 &&
            (k == 0 || is_char(k - 1, ';') || is_char(k - 1, '{') || is_char(k - 1, '}') ||
             (is_char(k - 1, ':') && (k < 2 || !is_char(k - 2, ':'))) || is_char(k - 1, '>') ||
             (tk[k - 1].ident && macro_like(prev))) &&
            ((tk[next].ident && next + 1 < tk.size() &&
              (declaration_word(word(next)) ||
               (tk[next + 1].ident || is_char(next + 1, '<') || (is_char(next + 1, ':') && is_char(next + 2, ':'))))) ||
             constructor_head(next))) {
            blank(k, next);
            continue;
        }
        // "class LEVELDB_EXPORT Slice {", "struct API(x) S : base {": the
        // macro between the keyword and the name.
        if ((prev == "class" || prev == "struct" || prev == "union") && tk[next].ident && next + 1 < tk.size() &&
            (is_char(next + 1, '{') || is_char(next + 1, ':') || (tk[next + 1].ident && word(next + 1) == "final"))) {
            blank(k, next);
            continue;
        }
        // "int Read() LOCKS_EXCLUDED(mu_) {", "void f() const NO_THREAD_SAFETY_ANALYSIS {":
        // annotations after a parameter list, before the body.
        if (k == 0) continue;
        const bool after_params = is_char(k - 1, ')') || prev == "const" || prev == "override" || prev == "noexcept" ||
                                  prev == "final";
        if (!after_params) continue;
        std::size_t end = next;
        // More annotations, or the qualifiers C++ allows there, up to the body.
        for (;;) {
            if (end < tk.size() && tk[end].ident && (macro_like(word(end)) || word(end) == "const" ||
                                                     word(end) == "override" || word(end) == "noexcept" ||
                                                     word(end) == "final")) {
                end = after_group(end + 1);
                continue;
            }
            break;
        }
        if (end < tk.size() && is_char(end, '{')) blank(k, next);
    }
    return out;
}

Tree parse_c_family(const TSLanguage* language, std::string_view content) {
    return parse_with(language, blank_annotation_macros(content));
}

}  // namespace code_analyzer::ts
