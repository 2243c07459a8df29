/*
 * Turns a parsed JavaScript syntax tree into lists of functions, classes, call edges and imports.
 * The extractors do not depend on one another: each starts its own walk at the root, keeps nothing
 * between calls and returns entries in the order the walk meets them. Names are read out of
 * content, so it has to be the text the tree was parsed from. A visitor returns true to go on into
 * a node's children and false to pass over them. Both ends of a call edge are written as
 * "file::name" with the calling file, without looking up where the callee is defined.
 */
#include <unordered_set>

#include "mavo_base/text/utf8.hpp"
#include "ts/analyzers.hpp"
#include "ts/import_text.hpp"
#include "ts/walk.hpp"

namespace code_analyzer::ts {

using namespace detail;

namespace {

// identifier, or member_expression chains of identifiers: "a.b.c".
std::optional<std::string> callee_text(TSNode node, std::string_view content) {
    // For "a.b.c" the outermost node holds c, so the loop gathers c, then b, and stops at a; the
    // names are joined in reverse below.
    std::vector<std::string> props;
    TSNode n = node;
    while (is(n, "member_expression")) {
        const TSNode obj = field(n, "object");
        auto prop = text(field(n, "property"), content);
        if (ts_node_is_null(obj) || !prop) return std::nullopt;
        props.push_back(std::move(*prop));
        n = obj;
    }
    // The chain has to start at a plain name: "make().run" ends on a call_expression, gives
    // nullopt, and so leaves no edge in extract_calls.
    if (!is(n, "identifier")) return std::nullopt;
    auto out = text(n, content);
    if (!out) return std::nullopt;
    for (auto it = props.rbegin(); it != props.rend(); ++it) {
        *out += '.';
        *out += *it;
    }
    return out;
}

}  // namespace

std::vector<FunctionDef> JavaScriptAnalyzer::extract_functions(const Tree& tree, std::string_view content,
                                                               const std::string& file) const {
    std::vector<FunctionDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "function_declaration") && !is(n, "method_definition")) return true;
        std::vector<std::string> params;
        const TSNode list = field(n, "parameters");
        if (!ts_node_is_null(list)) {
            for (TSNode p : children(list)) {
                if (is(p, "identifier")) {
                    if (auto t = text(p, content)) params.push_back(std::move(*t));
                } else if (is(p, "assignment_pattern")) {
                    // The first child of "b = 2" is its left side, so the parameter is listed as
                    // "b", without the default.
                    if (ts_node_child_count(p) > 0)
                        if (auto t = text(ts_node_child(p, 0), content)) params.push_back(std::move(*t));
                } else if (is(p, "spread_element")) {
                    if (ts_node_child_count(p) > 1)
                        if (auto t = text(ts_node_child(p, 1), content)) params.push_back("..." + *t);
                }
            }
        }
        if (auto name = text(field(n, "name"), content)) {
            FunctionDef f{std::move(*name), file, line_of(n), col_of(n), std::nullopt, std::nullopt};
            // With no parameters gathered, params stays nullopt and not an empty list.
            if (!params.empty()) f.params = std::move(params);
            out.push_back(std::move(f));
        }
        return true;
    });
    return out;
}

std::vector<ClassDef> JavaScriptAnalyzer::extract_classes(const Tree& tree, std::string_view content,
                                                          const std::string& file) const {
    std::vector<ClassDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "class_declaration")) return true;
        std::vector<std::string> methods;
        for (TSNode body : children(n)) {
            if (!is(body, "class_body")) continue;
            for (TSNode m : children(body))
                if (is(m, "method_definition"))
                    if (auto t = text(field(m, "name"), content)) methods.push_back(std::move(*t));
        }
        if (auto name = text(field(n, "name"), content)) {
            ClassDef c{std::move(*name), file, line_of(n), col_of(n), {}, {}, {}};
            if (!methods.empty()) c.methods = std::move(methods);
            out.push_back(std::move(c));
        }
        // Passes over the class's children, so a class declared inside one of its methods gets no
        // entry.
        return false;
    });
    return out;
}

std::vector<CallEdge> JavaScriptAnalyzer::extract_calls(const Tree& tree, std::string_view content,
                                                        const std::string& file,
                                                        const std::vector<FunctionDef>&) const {
    std::vector<CallEdge> out;
    std::unordered_set<std::string> seen;
    // Arrow functions are not scopes here: a call inside a callback is credited to a declared
    // function or method around it, or to the top level.
    walk_scoped(tree.root(), [](TSNode a) { return is(a, "function_declaration") || is(a, "method_definition"); }, [&](TSNode n, TSNode scope, const std::vector<TSNode>&) {
        if (!is(n, "call_expression")) return true;
        const TSNode fn = field(n, "function");
        if (ts_node_is_null(fn)) return true;
        auto callee = callee_text(fn, content);
        if (!callee) return true;
        // Stays the caller when the call has no scope or the scope's name can't be read.
        std::string from = file + "::<top>";
        const TSNode def = scope;
        if (!ts_node_is_null(def))
            if (auto caller = text(field(def, "name"), content)) from = file + "::" + *caller;
        std::string to = file + "::" + *callee;
        // The key is built before from and to are moved away. A second call between the same two
        // names is dropped, so the edge keeps the position of the first.
        if (seen.insert(from + "->" + to).second)
            out.push_back(CallEdge{std::move(from), std::move(to), "direct", line_of(n), col_of(n)});
        return true;
    });
    return out;
}

std::vector<ImportEdge> JavaScriptAnalyzer::extract_imports(const Tree& tree, std::string_view content,
                                                            const std::string& file) const {
    std::vector<ImportEdge> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "import_statement")) return true;
        if (auto t = text(n, content)) {
            auto edges = parse_import_text(*t, file);
            out.insert(out.end(), std::make_move_iterator(edges.begin()), std::make_move_iterator(edges.end()));
        }
        return true;
    });
    return out;
}

}  // namespace code_analyzer::ts
