/*
 * Turns a parsed Go file into function, class, call and import records. Functions, classes and
 * calls come from walking the syntax tree, while imports are matched over the raw text. Call
 * extraction leans on the rest: it first extracts the imports to learn which names stand for
 * standard packages, then reads the receiver, parameters and locals of the enclosing declaration
 * to swap a variable for its type in the callee. So "b.Write" after "var b bytes.Buffer" is
 * recorded as "bytes.Buffer.Write". Results are built afresh on each call, and only the compiled
 * import patterns are kept in between.
 */
#include <algorithm>
#include <unordered_set>

#include "extract/patterns.hpp"
#include "ts/analyzers.hpp"
#include "ts/walk.hpp"

namespace code_analyzer::ts {

using namespace detail;

namespace {

// The dotted name of a callee: identifiers and selector chains; none for
// anything else. Chains are followed without recursion.
std::optional<std::string> callee_name(TSNode node, std::string_view content) {
    // Selectors are met from the outside in, so the parts are gathered backwards: for "a.b.C" this
    // holds C, then b, and the loop ends at the identifier a.
    std::vector<std::string> selected;
    TSNode n = node;
    while (is(n, "selector_expression")) {
        TSNode sel = field(n, "field");
        if (ts_node_is_null(sel)) {
            const uint32_t named = ts_node_named_child_count(n);
            if (named > 0) sel = ts_node_named_child(n, named - 1);
        }
        auto s = text(sel, content);
        if (!s) return std::nullopt;
        selected.push_back(std::move(*s));
        TSNode operand = field(n, "expression");
        if (ts_node_is_null(operand)) operand = field(n, "operand");
        if (ts_node_is_null(operand) && ts_node_named_child_count(n) > 0) operand = ts_node_named_child(n, 0);
        if (ts_node_is_null(operand)) return std::nullopt;
        n = operand;
    }
    // A chain that starts from something other than a plain identifier, as "f().g" does, gives
    // none, and extract_calls then records no edge for that call.
    if (!is(n, "identifier")) return std::nullopt;
    auto out = text(n, content);
    if (!out) return std::nullopt;
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
        *out += '.';
        *out += *it;
    }
    return out;
}

// The names of each parameter_declaration ("a, b int" gives a and b).
std::vector<std::string> parameter_names(TSNode decl, std::string_view content) {
    std::vector<std::string> out;
    const TSNode list = field(decl, "parameters");
    if (ts_node_is_null(list)) return out;
    for (TSNode p : children(list)) {
        // An unnamed parameter, as in "func f(int)", passes this test but adds no name below.
        if (!is(p, "parameter_declaration")) continue;
        // One declaration can hold several children under the field "name", and a lookup by field
        // gives just the first of them, so a cursor steps through the siblings. The cursor owns
        // memory and has to be deleted before the next round.
        TSTreeCursor c = ts_tree_cursor_new(p);
        if (ts_tree_cursor_goto_first_child(&c)) {
            do {
                const char* f = ts_tree_cursor_current_field_name(&c);
                if (f && std::string_view(f) == "name")
                    if (auto t = text(ts_tree_cursor_current_node(&c), content)) out.push_back(std::move(*t));
            } while (ts_tree_cursor_goto_next_sibling(&c));
        }
        ts_tree_cursor_delete(&c);
    }
    return out;
}

// The type name of a parameter's or receiver's type: "T", "*T" and "T[K]"
// give T; "pkg.T" gives "pkg.T", a type of another package (the resolver
// tells the standard library's from the project's by the file's imports);
// none for other types.
std::optional<std::string> type_name(TSNode type, std::string_view content) {
    TSNode t = type;
    // The order of the steps matters: pointers come off first, then type arguments, then the
    // package is looked at. "*pkg.T[K]" goes from pointer to generic to qualified type and ends as
    // "pkg.T".
    while (is(t, "pointer_type")) {
        if (ts_node_named_child_count(t) == 0) return std::nullopt;
        t = ts_node_named_child(t, 0);
    }
    if (is(t, "generic_type")) t = field(t, "type");
    if (is(t, "qualified_type")) {
        auto pkg = text(field(t, "package"), content);
        auto name = text(field(t, "name"), content);
        if (!pkg || !name) return std::nullopt;
        return *pkg + "." + *name;
    }
    if (!is(t, "type_identifier")) return std::nullopt;
    return text(t, content);
}

// The type a local variable's initial value shows: "T{}", "&T{}",
// "new(T)"; for a value a standard package's function made
// ("bytes.NewBuffer(nil)", "os.Open(p)") the call itself as the type,
// "bytes.NewBuffer()": a type of that package, whose methods are none of
// the project's; none for any other expression.
std::optional<std::string> value_type(TSNode value, std::string_view content,
                                      const std::unordered_set<std::string>& standard) {
    TSNode v = value;
    // A list of one value is unwrapped; a longer one stays a list and falls through to none, so
    // "a, b := T{}, U{}" types neither name.
    if (is(v, "expression_list") && ts_node_named_child_count(v) == 1) v = ts_node_named_child(v, 0);
    // Taking the operand makes "&T{}" read the same as "T{}", in line with type_name, which drops
    // pointers too.
    if (is(v, "unary_expression")) v = field(v, "operand");
    if (is(v, "composite_literal")) return type_name(field(v, "type"), content);
    if (is(v, "call_expression")) {
        const auto fn = text(field(v, "function"), content);
        const TSNode args = field(v, "arguments");
        // This test precedes the package test because "new" is a plain identifier whose argument
        // is a type, not a value.
        if (fn && *fn == "new" && !ts_node_is_null(args) && ts_node_named_child_count(args) == 1)
            return type_name(ts_node_named_child(args, 0), content);
        const TSNode callee = field(v, "function");
        // Only "name.Func(...)" with a bare identifier before the dot can be a package call. The
        // identifier must also be in the standard set, otherwise a method call on a variable would
        // pass for one.
        if (is(callee, "selector_expression") && is(field(callee, "operand"), "identifier")) {
            const auto pkg = text(field(callee, "operand"), content);
            const auto name = text(field(callee, "field"), content);
            if (pkg && name && standard.contains(*pkg)) return *pkg + "." + *name + "()";
        }
    }
    return std::nullopt;
}

// name -> type name for the local variables of a body whose type is
// written: "var b bytes.Buffer", "b := &bytes.Buffer{}", "b := new(T)".
void typed_locals(TSNode body, std::string_view content, const std::unordered_set<std::string>& standard,
                  std::vector<std::pair<std::string, std::string>>& out) {
    if (ts_node_is_null(body)) return;
    walk(body, [&](TSNode n, const auto&) {
        // Stopping here keeps a closure's own locals out of the enclosing function's list, where
        // they could be taken for outer variables of the same name.
        if (is(n, "func_literal")) return false;
        if (is(n, "var_spec")) {
            // A written type wins over the value; the value is consulted only when type_name gives
            // none, as when no type is written.
            std::optional<std::string> type = type_name(field(n, "type"), content);
            if (!type) type = value_type(field(n, "value"), content, standard);
            if (type)
                for (TSNode c : children(n))
                    if (is(c, "identifier"))
                        if (auto name = text(c, content)) out.emplace_back(std::move(*name), *type);
            return false;
        }
        if (is(n, "short_var_declaration")) {
            const TSNode left = field(n, "left");
            const uint32_t names = ts_node_is_null(left) ? 0 : ts_node_named_child_count(left);
            // With several names on the left, one type fits them all only if it came from a
            // standard call, which the "()" ending marks. "f, err := os.Open(p)" gives both f and
            // err the type "os.Open()".
            if (names >= 1)
                if (auto type = value_type(field(n, "right"), content, standard))
                    // "f, err := os.Open(p)": every value a standard
                    // function returns is the standard library's.
                    if (names == 1 || type->ends_with("()"))
                        for (uint32_t i = 0; i < names; ++i)
                            if (auto name = text(ts_node_named_child(left, i), content)) out.emplace_back(std::move(*name), *type);
            return true;
        }
        return true;
    });
}

// name -> type name for the receiver and parameters of a function or method.
void typed_names(TSNode decl, std::string_view content, std::vector<std::pair<std::string, std::string>>& out) {
    // The receiver is listed before the parameters, and extract_calls appends the locals after
    // both. Its lookup takes the first entry with a matching name, so this order decides which one
    // wins.
    for (const char* list_field : {"receiver", "parameters"}) {
        const TSNode list = field(decl, list_field);
        if (ts_node_is_null(list)) continue;
        for (TSNode p : children(list)) {
            if (!is(p, "parameter_declaration")) continue;
            auto type = type_name(field(p, "type"), content);
            // Slices, maps, function types and the like yield no entry, so a call through such a
            // parameter keeps the variable's name in its callee.
            if (!type) continue;
            TSTreeCursor c = ts_tree_cursor_new(p);
            if (ts_tree_cursor_goto_first_child(&c)) {
                do {
                    const char* f = ts_tree_cursor_current_field_name(&c);
                    if (f && std::string_view(f) == "name")
                        if (auto n = text(ts_tree_cursor_current_node(&c), content)) out.emplace_back(std::move(*n), *type);
                } while (ts_tree_cursor_goto_next_sibling(&c));
            }
            ts_tree_cursor_delete(&c);
        }
    }
}

// The receiver's type of a method declaration.
std::optional<std::string> receiver_type(TSNode decl, std::string_view content) {
    const TSNode list = field(decl, "receiver");
    if (ts_node_is_null(list)) return std::nullopt;
    // The first declaration decides: "func (s *Server) Run()" gives "Server", and the receiver's
    // own name is not needed.
    for (TSNode p : children(list))
        if (is(p, "parameter_declaration")) return type_name(field(p, "type"), content);
    return std::nullopt;
}

// Adds one edge whose symbol is the name the file uses for the package: the alias if there is one,
// else the last path segment, so "net/http" gives "http". The aliases "." and "_" introduce no
// package name and fall back to the segment as well. An empty module adds nothing.
void push_import_edge(std::vector<ImportEdge>& out, const std::string& file, std::string_view module,
                      std::optional<std::string_view> alias) {
    if (module.empty()) return;
    std::string symbol;
    if (alias && *alias != "." && *alias != "_") {
        symbol = std::string(*alias);
    } else {
        const auto slash = module.rfind('/');
        symbol = std::string(slash == std::string_view::npos ? module : module.substr(slash + 1));
    }
    out.push_back(ImportEdge{file, std::string(module), std::move(symbol)});
}

}  // namespace

// Records functions and methods alike, with a method carrying its receiver's type as owner. A
// declaration whose name cannot be read is skipped.
std::vector<FunctionDef> GoAnalyzer::extract_functions(const Tree& tree, std::string_view content,
                                                       const std::string& file) const {
    std::vector<FunctionDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "function_declaration") && !is(n, "method_declaration")) return true;
        if (auto name = text(field(n, "name"), content)) {
            FunctionDef f{std::move(*name), file, line_of(n), col_of(n), std::nullopt, std::nullopt};
            auto params = parameter_names(n, content);
            // The field stays unset, rather than holding an empty list, when no parameter name was
            // found.
            if (!params.empty()) f.params = std::move(params);
            if (is(n, "method_declaration")) f.owner = receiver_type(n, content);
            out.push_back(std::move(f));
        }
        // The walk does not enter a declaration, since Go allows no named function inside another.
        return false;
    });
    return out;
}

// One class per struct or interface type_spec, named and placed by that node.
std::vector<ClassDef> GoAnalyzer::extract_classes(const Tree& tree, std::string_view content,
                                                  const std::string& file) const {
    std::vector<ClassDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "type_spec")) return true;
        const TSNode type = field(n, "type");
        if (is(type, "struct_type") || is(type, "interface_type"))
            if (auto name = text(field(n, "name"), content))
                out.push_back(ClassDef{std::move(*name), file, line_of(n), col_of(n), {}, {}, {}});
        // Going on below a type_spec also reaches types declared inside function bodies and
        // further down.
        return true;
    });
    return out;
}

// Writes one edge per distinct caller and callee pair of the file. Both ends are prefixed with
// this file's path, even when the callee's type belongs to another package; the names are matched
// to real definitions later.
std::vector<CallEdge> GoAnalyzer::extract_calls(const Tree& tree, std::string_view content, const std::string& file,
                                                const std::vector<FunctionDef>&) const {
    std::vector<CallEdge> out;
    std::unordered_set<std::string> seen;
    // The typed names of the enclosing declaration, read once per declaration.
    TSNode typed_for{};
    // Entries are pairs in order of declaration kind, not a map, because a name may occur more
    // than once and the first one is meant to win.
    std::vector<std::pair<std::string, std::string>> typed;
    // The names the file gives the standard packages it imports.
    std::unordered_set<std::string> standard;
    for (const auto& imp : extract_imports(tree, content, file)) {
        // The dot in the first path segment is the test: "net/http" gives "net" and counts as
        // standard, "github.com/x/y" gives "github.com" and does not. What is stored is the
        // symbol, so an aliased import is known by its alias.
        const std::string_view first = std::string_view(imp.to).substr(0, imp.to.find('/'));
        if (!first.empty() && first.find('.') == std::string_view::npos) standard.insert(imp.symbol);
    }
    walk_scoped(tree.root(), [](TSNode a) { return is(a, "function_declaration") || is(a, "method_declaration"); }, [&](TSNode n, TSNode scope, const std::vector<TSNode>&) {
        if (!is(n, "call_expression")) return true;
        TSNode fn = field(n, "function");
        // If the grammar sets no "function" field, the first named child stands in for it.
        if (ts_node_is_null(fn) && ts_node_named_child_count(n) > 0) fn = ts_node_named_child(n, 0);
        if (ts_node_is_null(fn)) return true;
        auto callee = callee_name(fn, content);
        if (!callee) return true;
        // "x.M" with x the receiver or a parameter of known type T is
        // written "T.M": the call reaches T's method M.
        if (const auto dot = callee->find('.'); dot != std::string::npos && callee->find('.', dot + 1) == std::string::npos &&
                                                !ts_node_is_null(scope)) {
            // typed_for starts as a null node, so the first declaration with such a call always
            // fills the list. Calls in the same declaration then reuse it; it must be cleared on a
            // change, or names would leak from one function into the next.
            if (!ts_node_eq(typed_for, scope)) {
                typed.clear();
                typed_names(scope, content, typed);
                typed_locals(field(scope, "body"), content, standard, typed);
                typed_for = scope;
            }
            // This is a view into callee, valid only until callee is assigned below.
            const std::string_view operand = std::string_view(*callee).substr(0, dot);
            for (const auto& [name, type] : typed)
                if (name == operand) {
                    *callee = type + callee->substr(dot);
                    // Leaving at once is required, not just quicker: the assignment has replaced
                    // the text that operand points into, so another comparison would read stale
                    // memory.
                    break;
                }
        }
        // Calls outside a declaration, such as in a package variable's initial value, are charged
        // to "<top>".
        std::string from = file + "::<top>";
        const TSNode def = scope;
        if (!ts_node_is_null(def))
            if (auto caller = text(field(def, "name"), content)) from = file + "::" + *caller;
        std::string to = file + "::" + *callee;
        // The key is built before from and to are moved into the edge. Repeated calls keep the
        // position of the first one visited.
        if (seen.insert(from + "->" + to).second)
            out.push_back(CallEdge{std::move(from), std::move(to), "direct", line_of(n), col_of(n)});
        // Descending further finds calls among the arguments: "f(g())" gives an edge for g as well
        // as for f.
        return true;
    });
    return out;
}

std::vector<ImportEdge> GoAnalyzer::extract_imports(const Tree&, std::string_view content,
                                                    const std::string& file) const {
    // The import declarations of the tree carry no fields to read; the edges
    // come from the patterns over the text.
    std::vector<ImportEdge> out;
    // Matches the form without parentheses, such as 'import f "fmt"'. The patterns are static, so
    // they are compiled once and shared by later calls.
    static const auto single =
        patterns::compile(R"re((?m)^\s*import\s+(?:(?P<alias>[._A-Za-z]\w*)\s+)?"(?P<module>[^"]+)")re");
    // The body may span lines and ends at the first closing parenthesis; import_line then picks
    // the entries out of it.
    static const auto grouped = patterns::compile(R"re((?s)import\s*\((?P<body>.*?)\))re");
    static const auto import_line = patterns::compile(R"re((?m)^\s*(?:(?P<alias>[._A-Za-z]\w*)\s+)?"(?P<module>[^"]+)")re");
    // The indexes are dereferenced unchecked, so the group names here must stay in step with those
    // in the patterns.
    const std::size_t s_alias = *single.group_index("alias"), s_module = *single.group_index("module");
    const std::size_t body_i = *grouped.group_index("body");
    const std::size_t p_alias = *import_line.group_index("alias"), p_module = *import_line.group_index("module");
    auto alias_of = [](const patterns::Groups& g, std::string_view t, std::size_t i) -> std::optional<std::string_view> {
        // A group that took no part means no alias was written, which push_import_edge treats
        // differently from a given one.
        if (!patterns::took_part(g, i)) return std::nullopt;
        return patterns::group(g, t, i);
    };
    patterns::for_each(single, content, [&](const patterns::Groups& g) {
        push_import_edge(out, file, patterns::group(g, content, s_module), alias_of(g, content, s_alias));
    });
    patterns::for_each(grouped, content, [&](const patterns::Groups& g) {
        // The inner matches run over body, so their groups have to be read from body and not from
        // content.
        const std::string_view body = patterns::group(g, content, body_i);
        patterns::for_each(import_line, body, [&](const patterns::Groups& h) {
            push_import_edge(out, file, patterns::group(h, body, p_module), alias_of(h, body, p_alias));
        });
    });
    if (out.size() > 1) {
        // Sorting brings equal edges together, which std::unique needs to drop them. The result is
        // therefore ordered by module and symbol, not by place in the file, and one module under
        // two aliases keeps two edges.
        std::stable_sort(out.begin(), out.end(), [](const ImportEdge& a, const ImportEdge& b) {
            return std::tie(a.from, a.to, a.symbol) < std::tie(b.from, b.to, b.symbol);
        });
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
}

}  // namespace code_analyzer::ts
