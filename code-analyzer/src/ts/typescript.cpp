/*
 * Turns the syntax tree of one TypeScript source into lists of functions, type declarations, call
 * edges and import edges. Each extract method makes its own walk from the root and keeps its
 * results local, so the methods do not depend on each other's order. Functions go through
 * add_function, which reads their parameters with collect_params, while calls take their callee
 * from callee_name and their caller from the nearest scope that walk_scoped reports. Imports are
 * not read node by node: the text of the whole statement goes to parse_import_text.
 */
#include <unordered_set>

#include "ts/analyzers.hpp"
#include "ts/import_text.hpp"
#include "ts/walk.hpp"

namespace code_analyzer::ts {

using namespace detail;

namespace {

// Keeps names without their types: `(a: number, b?: string)` gives `a` and `b`. Brackets and
// commas are children too and match no branch. A node with no `parameters` field gives an empty
// list.
std::vector<std::string> collect_params(TSNode node, std::string_view content) {
    std::vector<std::string> out;
    const TSNode list = field(node, "parameters");
    if (ts_node_is_null(list)) return out;
    for (TSNode p : children(list)) {
        if (is(p, "required_parameter") || is(p, "optional_parameter")) {
            // A destructured parameter is recorded whole, by the text of its pattern, as one
            // entry.
            TSNode name = field(p, "pattern");
            if (ts_node_is_null(name)) name = field(p, "name");
            if (auto t = text(name, content)) out.push_back(std::move(*t));
        } else if (is(p, "identifier") || is(p, "type_identifier")) {
            if (auto t = text(p, content)) out.push_back(std::move(*t));
        } else if (is(p, "assignment_pattern")) {
            // The first child is the name being given a default; the default value is left out.
            if (ts_node_child_count(p) > 0)
                if (auto t = text(ts_node_child(p, 0), content)) out.push_back(std::move(*t));
        } else if (is(p, "rest_parameter")) {
            if (auto t = text(field(p, "name"), content)) out.push_back("..." + *t);
        } else if (is(p, "spread_element")) {
            // Child 0 is the `...` token, so the name is child 1.
            if (ts_node_child_count(p) > 1)
                if (auto t = text(ts_node_child(p, 1), content)) out.push_back("..." + *t);
        }
    }
    return out;
}

// Member expressions nest to the left, so the loop meets the last property first. For `a.b.c` it
// collects `c`, then `b`, stops at `a`, and the reverse pass below joins them as `a.b.c`.
std::optional<std::string> callee_name(TSNode node, std::string_view content) {
    std::vector<std::string> props;
    TSNode n = node;
    while (is(n, "member_expression")) {
        const TSNode obj = field(n, "object");
        auto prop = text(field(n, "property"), content);
        if (ts_node_is_null(obj) || !prop) return std::nullopt;
        props.push_back(std::move(*prop));
        n = obj;
    }
    // The chain must start at a plain name. `this.run` and `f().g` start at something else and
    // have no callee name; a null node ends here as well.
    if (!is(n, "identifier") && !is(n, "type_identifier")) return std::nullopt;
    auto out = text(n, content);
    if (!out) return std::nullopt;
    for (auto it = props.rbegin(); it != props.rend(); ++it) {
        *out += '.';
        *out += *it;
    }
    return out;
}

// `at` gives the position and `params_of` the parameter list. Without a readable name nothing is
// added, and an empty parameter list leaves params unset.
void add_function(std::vector<FunctionDef>& out, TSNode at, TSNode params_of, std::optional<std::string> name,
                  std::string_view content, const std::string& file) {
    if (!name) return;
    FunctionDef f{std::move(*name), file, line_of(at), col_of(at), std::nullopt, std::nullopt};
    auto params = collect_params(params_of, content);
    if (!params.empty()) f.params = std::move(params);
    out.push_back(std::move(f));
}

}  // namespace

std::vector<FunctionDef> TypeScriptAnalyzer::extract_functions(const Tree& tree, std::string_view content,
                                                               const std::string& file) const {
    std::vector<FunctionDef> out;
    walk(tree.root(), [&](TSNode n, const std::vector<TSNode>& up) {
        if (is(n, "function_declaration") || is(n, "function_signature") || is(n, "method_definition")) {
            add_function(out, n, n, text(field(n, "name"), content), content, file);
        } else if (is(n, "arrow_function")) {
            // An arrow function takes its name from the variable it directly initialises, so one
            // passed as an argument is not listed. Its position is that of the arrow function
            // itself: `const add = (a, b) => a` is recorded as `add` at column 12, counted from 0.
            if (!up.empty() && is(up.back(), "variable_declarator")) {
                const TSNode name = field(up.back(), "name");
                if (!ts_node_is_null(name)) add_function(out, n, n, text(name, content), content, file);
            }
        } else if (is(n, "public_field_definition")) {
            // A field has no parameter list of its own, so it never becomes a
            // function.
            auto params = collect_params(n, content);
            if (!params.empty()) add_function(out, n, n, text(field(n, "name"), content), content, file);
        }
        // Descends into functions too, so nested ones are listed beside the outer ones.
        return true;
    });
    return out;
}

std::vector<ClassDef> TypeScriptAnalyzer::extract_classes(const Tree& tree, std::string_view content,
                                                          const std::string& file) const {
    std::vector<ClassDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        const bool cls = is(n, "class_declaration");
        const bool iface = is(n, "interface_declaration");
        if (!cls && !iface && !is(n, "enum_declaration") && !is(n, "type_alias_declaration")) return true;
        std::vector<std::string> members;
        // Enums and type aliases are listed with no members.
        if (cls || iface) {
            for (TSNode body : children(n)) {
                if (!is(body, cls ? "class_body" : "interface_body")) continue;
                for (TSNode m : children(body)) {
                    const bool take = cls ? (is(m, "method_definition") || is(m, "public_field_definition"))
                                          : (is(m, "property_signature") || is(m, "function_signature"));
                    if (take)
                        if (auto t = text(field(m, "name"), content)) members.push_back(std::move(*t));
                }
            }
        }
        if (auto name = text(field(n, "name"), content)) {
            ClassDef c{std::move(*name), file, line_of(n), col_of(n), {}, {}, {}};
            // For a class this list holds field names as well as method names, in source order.
            if (!members.empty()) c.methods = std::move(members);
            out.push_back(std::move(c));
        }
        return true;
    });
    return out;
}

std::vector<CallEdge> TypeScriptAnalyzer::extract_calls(const Tree& tree, std::string_view content,
                                                        const std::string& file,
                                                        const std::vector<FunctionDef>&) const {
    std::vector<CallEdge> out;
    std::unordered_set<std::string> seen;
    // A named variable declarator counts as a scope, so the call in `const n = size()` has `n` as
    // its caller.
    walk_scoped(tree.root(), [](TSNode a) {
            return is(a, "function_declaration") || is(a, "method_definition") || is(a, "function_signature") ||
                   is(a, "arrow_function") || (is(a, "variable_declarator") && !ts_node_is_null(field(a, "name")));
        }, [&](TSNode n, TSNode scope, const std::vector<TSNode>&) {
        if (!is(n, "call_expression")) return true;
        auto callee = callee_name(field(n, "function"), content);
        // A call without a callee name still has its children visited: `f().g()` gives no edge for
        // the outer call but one for `f`.
        if (!callee) return true;
        std::string from = file + "::<top>";
        const TSNode stop = scope;
        // Only the nearest scope is asked for a name. If it has none that can be read, the caller
        // stays `<top>`; scopes further out are not tried.
        if (!ts_node_is_null(stop))
            if (auto caller = text(field(stop, "name"), content)) from = file + "::" + *caller;
        std::string to = file + "::" + *callee;
        // Repeated calls from one caller to one callee give a single edge, placed at the first
        // call. The key is built before both strings are moved.
        if (seen.insert(from + "->" + to).second)
            out.push_back(CallEdge{std::move(from), std::move(to), "direct", line_of(n), col_of(n)});
        return true;
    });
    return out;
}

std::vector<ImportEdge> TypeScriptAnalyzer::extract_imports(const Tree& tree, std::string_view content,
                                                            const std::string& file) const {
    std::vector<ImportEdge> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "import_statement")) return true;
        // A statement whose text cannot be read is passed over. One statement may add several
        // edges, which are moved to the end of the list.
        if (auto t = text(n, content)) {
            auto edges = parse_import_text(*t, file);
            out.insert(out.end(), std::make_move_iterator(edges.begin()), std::make_move_iterator(edges.end()));
        }
        return true;
    });
    return out;
}

}  // namespace code_analyzer::ts
