/*
 * Extracts methods, types, calls and imports from a Java syntax tree. The four extractors walk the
 * tree independently and share no state; call extraction ignores the function list it is given.
 * Its main work is qualifying callees: for "x.m()" it looks up x among the enclosing method's
 * parameters and locals and writes the declared type in its place, so that "List<String> x" turns
 * the call into "List.m".
 */
#include <cctype>
#include <unordered_set>

#include "ts/analyzers.hpp"
#include "ts/walk.hpp"

namespace code_analyzer::ts {

using namespace detail;

// Lists method declarations only; constructors are another node kind and give no entry. Parameters
// without a readable name are left out, and params stays unset when none remain.
std::vector<FunctionDef> JavaAnalyzer::extract_functions(const Tree& tree, std::string_view content,
                                                         const std::string& file) const {
    std::vector<FunctionDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "method_declaration")) return true;
        std::vector<std::string> params;
        const TSNode list = field(n, "parameters");
        if (!ts_node_is_null(list))
            for (TSNode p : children(list))
                if (is(p, "formal_parameter"))
                    if (auto t = text(field(p, "name"), content)) params.push_back(std::move(*t));
        if (auto name = text(field(n, "name"), content)) {
            FunctionDef f{std::move(*name), file, line_of(n), col_of(n), std::nullopt, std::nullopt};
            if (!params.empty()) f.params = std::move(params);
            out.push_back(std::move(f));
        }
        // Methods are not entered, so those of an anonymous or local class inside a method body
        // are not listed.
        return false;
    });
    return out;
}

std::vector<ClassDef> JavaAnalyzer::extract_classes(const Tree& tree, std::string_view content,
                                                    const std::string& file) const {
    std::vector<ClassDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (is(n, "class_declaration") || is(n, "interface_declaration") || is(n, "enum_declaration"))
            if (auto name = text(field(n, "name"), content))
                out.push_back(ClassDef{std::move(*name), file, line_of(n), col_of(n), {}, {}, {}});
        // The walk goes on inside a type, which is how nested classes, interfaces and enums get
        // entries of their own.
        return true;
    });
    return out;
}

namespace {

// The simple name of a declared type: "Foo", "Foo<T>" and "a.b.Foo" give
// Foo; none for arrays and primitive types.
std::optional<std::string> java_type_name(TSNode type, std::string_view content) {
    TSNode t = type;
    // Type arguments come off before the package path, so "a.b.Foo<T>" becomes "a.b.Foo" and then
    // its last part, Foo.
    if (is(t, "generic_type") && ts_node_named_child_count(t) > 0) t = ts_node_named_child(t, 0);
    if (is(t, "scoped_type_identifier")) {
        const uint32_t n = ts_node_named_child_count(t);
        if (n == 0) return std::nullopt;
        t = ts_node_named_child(t, n - 1);
    }
    if (!is(t, "type_identifier")) return std::nullopt;
    return text(t, content);
}

// name -> declared type for a method's parameters and local variables.
void java_typed_names(TSNode method, std::string_view content, std::vector<std::pair<std::string, std::string>>& out) {
    walk(method, [&](TSNode n, const auto&) {
        if (is(n, "formal_parameter")) {
            if (auto type = java_type_name(field(n, "type"), content))
                if (auto name = text(field(n, "name"), content)) out.emplace_back(std::move(*name), std::move(*type));
            return false;
        }
        if (is(n, "local_variable_declaration")) {
            // One declaration may bring several variables, as "Foo a, b;" does, so the type is
            // copied to each declarator.
            if (auto type = java_type_name(field(n, "type"), content))
                for (TSNode d : children(n))
                    if (is(d, "variable_declarator"))
                        if (auto name = text(field(d, "name"), content)) out.emplace_back(std::move(*name), *type);
            return true;
        }
        // Class bodies and lambdas inside the method are not entered, which keeps their parameters
        // and locals from being mixed with the method's own.
        return !is(n, "class_body") && !is(n, "lambda_expression");
    });
}

}  // namespace

// Writes one edge per distinct caller and callee pair. A call whose object is not a plain
// identifier, such as "a.b.m()" or "f().m()", is recorded under the bare method name, as is one on
// a lowercase name with no collected type, a field for example.
std::vector<CallEdge> JavaAnalyzer::extract_calls(const Tree& tree, std::string_view content,
                                                  const std::string& file, const std::vector<FunctionDef>&) const {
    std::vector<CallEdge> out;
    std::unordered_set<std::string> seen;
    TSNode typed_for{};
    std::vector<std::pair<std::string, std::string>> typed;
    walk_scoped(tree.root(), [](TSNode a) { return is(a, "method_declaration"); }, [&](TSNode n, TSNode scope, const std::vector<TSNode>&) {
        if (!is(n, "method_invocation")) return true;
        TSNode callee_node = field(n, "name");
        if (ts_node_is_null(callee_node)) {
            const uint32_t named = ts_node_named_child_count(n);
            if (named > 0) callee_node = ts_node_named_child(n, named - 1);
        }
        auto callee = text(callee_node, content);
        if (!callee) return true;
        // "Type.m()" and "x.m()" with x of a declared type are written
        // "Type.m": the resolver then looks for m in Type's own file, and
        // a class the project does not define (Integer, a library's) leaves
        // the call unresolved rather than matched to a same-named method.
        if (const TSNode object = field(n, "object"); is(object, "identifier") && !ts_node_is_null(scope)) {
            if (auto name = text(object, content)) {
                // The list is rebuilt only when the walk reaches a call in another method; the
                // null start value forces the first fill.
                if (!ts_node_eq(typed_for, scope)) {
                    typed.clear();
                    java_typed_names(scope, content, typed);
                    typed_for = scope;
                }
                std::optional<std::string> type;
                for (const auto& [n2, t] : typed)
                    if (n2 == *name) {
                        // The first entry with the name wins.
                        type = t;
                        break;
                    }
                // A declared variable takes precedence; only an unknown name is judged by its
                // first letter, so "Integer.parseInt(s)" keeps "Integer". The cast is needed
                // because std::isupper is undefined for negative char values.
                if (!type && !name->empty() && std::isupper(static_cast<unsigned char>(name->front()))) type = *name;
                if (type) *callee = *type + "." + *callee;
            }
        }
        // Code outside a method declaration, such as field initializers and constructors, is
        // charged to "<top>".
        std::string from = file + "::<top>";
        const TSNode m = scope;
        if (!ts_node_is_null(m))
            if (auto caller = text(field(m, "name"), content)) from = file + "::" + *caller;
        std::string to = file + "::" + *callee;
        // The key has to be formed before the strings are moved. Later calls of the same pair are
        // dropped, so the edge keeps the first position visited.
        if (seen.insert(from + "->" + to).second)
            out.push_back(CallEdge{std::move(from), std::move(to), "direct", line_of(n), col_of(n)});
        return true;
    });
    return out;
}

std::vector<ImportEdge> JavaAnalyzer::extract_imports(const Tree& tree, std::string_view content,
                                                      const std::string& file) const {
    std::vector<ImportEdge> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "import_declaration")) return true;
        for (TSNode c : children(n)) {
            // Only a dotted name counts, and the first one ends the loop. In "import java.util.*;"
            // the asterisk is a separate node, so the edge goes to "java.util" with the symbol
            // "util".
            if (!is(c, "scoped_identifier")) continue;
            if (auto t = text(c, content)) {
                const auto dot = t->rfind('.');
                // The symbol is copied out before t is moved into the edge: "java.util.List" gives
                // "List".
                std::string symbol = dot == std::string::npos ? *t : t->substr(dot + 1);
                out.push_back(ImportEdge{file, std::move(*t), std::move(symbol)});
            }
            break;
        }
        return false;
    });
    return out;
}

}  // namespace code_analyzer::ts
