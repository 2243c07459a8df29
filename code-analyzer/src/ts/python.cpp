/*
 * Turns a parsed Python syntax tree into lists of functions, classes, call edges and imports. Node
 * kinds and fields locate the definitions and calls, while parameter lists and import statements
 * are taken as source text and split by hand. Each extractor starts its own walk at the root and
 * shares no state with the others; content has to be the text the tree was parsed from. A visitor
 * returns false to pass over a node's children, which is how nested definitions are kept out.
 * Calls get one filter more: a bare name that the enclosing function binds itself makes no edge.
 */
#include <unordered_set>

#include "mavo_base/text/utf8.hpp"
#include "ts/analyzers.hpp"
#include "ts/walk.hpp"

namespace code_analyzer::ts {

using namespace detail;
namespace text_ns = mavo_base::text;

namespace {

// The names of a parenthesised parameter list, split at top-level commas,
// annotations dropped, defaults and stars kept.
std::vector<std::string> split_params(std::string_view list) {
    // For "(a, b: int = 3, c=(1, 2), *args)" the result is "a", "b", "c=(1, 2)", "*args": the cut
    // at the colon takes an annotated parameter's default with it, while a default without
    // annotation stays.
    std::vector<std::string> out;
    const auto open = list.find('(');
    const auto close = list.rfind(')');
    if (open == std::string_view::npos) return out;
    // Without a closing parenthesis after the opening one, the rest of the text is taken as the
    // list.
    std::string_view inner = list.substr(open + 1, (close == std::string_view::npos || close <= open)
                                                       ? std::string_view::npos
                                                       : close - open - 1);
    auto flush = [&](std::string_view piece) {
        piece = text_ns::trim(piece);
        // Drops the empty piece that a trailing comma or an empty list leaves.
        if (piece.empty()) return;
        const auto colon = piece.find(':');
        std::string_view name = text_ns::trim(colon == std::string_view::npos ? piece : piece.substr(0, colon));
        if (!name.empty()) out.emplace_back(name);
    };
    // Commas inside brackets belong to a default or an annotation such as "Dict[str, int]", so
    // only those at depth 0 split.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 0) {
            flush(inner.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last parameter has no comma after it and is flushed here.
    flush(inner.substr(start));
    return out;
}

// Appends the comma-separated names of an import to out. An alias is dropped in favour of the
// imported name, so "a as b, c" gives "a" and "c"; with skip_star a lone "*" adds nothing.
void split_names(std::string_view names, std::vector<std::string>& out, bool skip_star) {
    std::size_t pos = 0;
    for (;;) {
        const auto comma = names.find(',', pos);
        // When no comma is left, comma is npos and the piece runs to the end. A comma in last
        // place leaves pos equal to the size, which substr still accepts as an empty piece.
        std::string_view piece = text_ns::trim(names.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
        if (const auto as = piece.find(" as "); as != std::string_view::npos) piece = text_ns::trim(piece.substr(0, as));
        if (!piece.empty() && !(skip_star && piece == "*")) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
}

// The names a function binds itself: its parameters and the plain names
// it assigns, loops over, imports or catches ("for x in", "with ... as x").
// Nested functions and classes keep their own.
void bound_names(TSNode def, std::string_view content, std::unordered_set<std::string>& out) {
    // Gathers each plain name of a target, so "a, (b, c) = ..." binds all three.
    auto add_targets = [&](TSNode t) {
        if (ts_node_is_null(t)) return;
        walk(t, [&](TSNode n, const auto&) {
            if (is(n, "identifier")) {
                if (auto s = text(n, content)) out.insert(std::move(*s));
                return false;
            }
            // "a.b = ..." and "a[i] = ..." bind no plain name.
            return !is(n, "attribute") && !is(n, "subscript") && !is(n, "call");
        });
    };
    const TSNode params = field(def, "parameters");
    if (!ts_node_is_null(params))
        walk(params, [&](TSNode n, const auto& up) {
            if (is(n, "identifier")) {
                // A default value's names are not parameters.
                const TSNode parent = up.empty() ? TSNode{} : up.back();
                // In "cb=run" both names are identifiers under the default_parameter; comparing
                // with its value field keeps cb and leaves out run.
                const bool is_value = (is(parent, "default_parameter") || is(parent, "typed_default_parameter")) &&
                                      ts_node_eq(field(parent, "value"), n);
                if (!is_value)
                    if (auto s = text(n, content)) out.insert(std::move(*s));
                return false;
            }
            // Annotations are not entered: "x: Foo" binds x, and a call to Foo in the body still
            // counts.
            return !is(n, "type");
        });
    const TSNode body = field(def, "body");
    if (ts_node_is_null(body)) return;
    walk(body, [&](TSNode n, const auto&) {
        // The nested definition's name is a local of this function, so it goes in the set, but its
        // body is not entered: what it assigns is not bound out here.
        if (is(n, "function_definition") || is(n, "class_definition")) {
            if (auto s = text(field(n, "name"), content)) out.insert(std::move(*s));
            return false;
        }
        // A lambda's parameters are visible only inside it, so they must not hide calls made
        // elsewhere in the function.
        if (is(n, "lambda")) return false;
        if (is(n, "assignment") || is(n, "augmented_assignment")) add_targets(field(n, "left"));
        else if (is(n, "for_statement") || is(n, "for_in_clause")) add_targets(field(n, "left"));
        else if (is(n, "as_pattern")) add_targets(field(n, "alias"));
        else if (is(n, "named_expression")) add_targets(field(n, "name"));
        else if (is(n, "global_statement") || is(n, "nonlocal_statement")) return false;
        return true;
    });
}

}  // namespace

std::vector<FunctionDef> PythonAnalyzer::extract_functions(const Tree& tree, std::string_view content,
                                                           const std::string& file) const {
    std::vector<FunctionDef> out;
    walk(tree.root(), [&](TSNode n, const std::vector<TSNode>& up) {
        if (!is(n, "function_definition")) return true;
        if (auto name = text(field(n, "name"), content)) {
            FunctionDef f{std::move(*name), file, line_of(n), col_of(n), std::nullopt, std::nullopt};
            // A method: the function sits in a class body (perhaps under a
            // decorator).
            auto at = up.rbegin();
            // The last entry of up is the direct parent. A decorated method has one more node
            // between it and the class's block, and it is stepped over so that both forms meet the
            // same test.
            if (at != up.rend() && is(*at, "decorated_definition")) ++at;
            if (at != up.rend() && is(*at, "block") && std::next(at) != up.rend() && is(*std::next(at), "class_definition"))
                f.owner = text(field(*std::next(at), "name"), content);
            if (auto list = text(field(n, "parameters"), content)) {
                auto params = split_params(*list);
                if (!params.empty()) f.params = std::move(params);
            }
            out.push_back(std::move(f));
        }
        // Functions defined inside this one get no entry. Class bodies are still entered, so the
        // methods of a class within a class are found, with the inner class as owner.
        return false;
    });
    return out;
}

std::vector<ClassDef> PythonAnalyzer::extract_classes(const Tree& tree, std::string_view content,
                                                      const std::string& file) const {
    std::vector<ClassDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "class_definition")) return true;
        std::vector<std::string> methods;
        for (TSNode b : children(n)) {
            if (!is(b, "block")) continue;
            for (TSNode d : children(b))
                if (is(d, "function_definition"))
                    if (auto m = text(field(d, "name"), content)) methods.push_back(std::move(*m));
        }
        if (auto name = text(field(n, "name"), content)) {
            ClassDef c{std::move(*name), file, line_of(n), col_of(n), {}, {}, {}};
            if (!methods.empty()) c.methods = std::move(methods);
            out.push_back(std::move(c));
        }
        // Passes over the class's children, so classes nested in it get no entry.
        return false;
    });
    return out;
}

std::vector<CallEdge> PythonAnalyzer::extract_calls(const Tree& tree, std::string_view content,
                                                    const std::string& file, const std::vector<FunctionDef>&) const {
    std::vector<CallEdge> out;
    std::unordered_set<std::string> seen;
    // The scope whose names are in bound. Calls in one function tend to follow each other, so the
    // set is rebuilt only when the scope changes; it starts as a null node, which equals no real
    // scope.
    TSNode bound_for{};
    std::unordered_set<std::string> bound;
    walk_scoped(tree.root(), [](TSNode a) { return is(a, "function_definition"); }, [&](TSNode n, TSNode scope, const std::vector<TSNode>&) {
        if (!is(n, "call")) return true;
        const TSNode fn = field(n, "function");
        // The whole text of the called expression is the name, so "self.run" stays as written;
        // only a bare identifier goes through the filter below.
        auto callee = text(fn, content);
        if (!callee) return true;
        // A bare name the function binds itself (a parameter, a local) is
        // not a project function, whatever its name.
        if (is(fn, "identifier") && !ts_node_is_null(scope)) {
            if (!ts_node_eq(bound_for, scope)) {
                bound.clear();
                bound_names(scope, content, bound);
                bound_for = scope;
            }
            // In "def f(cb): cb(); load()" cb is a parameter and is skipped, while load gives the
            // edge from f to load.
            if (bound.contains(*callee)) return true;
        }
        std::string from = file + "::<top>";
        const TSNode def = scope;
        if (!ts_node_is_null(def))
            if (auto caller = text(field(def, "name"), content)) from = file + "::" + *caller;
        std::string to = file + "::" + *callee;
        // The key is built before from and to are moved away. Repeated calls between the same two
        // names leave one edge, at the position of the first.
        if (seen.insert(from + "->" + to).second)
            out.push_back(CallEdge{std::move(from), std::move(to), "direct", line_of(n), col_of(n)});
        return true;
    });
    return out;
}

std::vector<ImportEdge> PythonAnalyzer::extract_imports(const Tree& tree, std::string_view content,
                                                        const std::string& file) const {
    std::vector<ImportEdge> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "import_statement") && !is(n, "import_from_statement")) return true;
        auto t = text(n, content);
        if (!t) return true;
        // A view into t, which has to outlive each use of s below.
        const std::string_view s = text_ns::trim(*t);
        if (s.size() < 5) return true;
        if (s.starts_with("from ")) {
            // The search starts after "from ", and imp + 8 below steps over " import ". "from .
            // import a" finds it at 6, which leaves "." as the module.
            const auto imp = s.find(" import ", 5);
            if (imp == std::string_view::npos) return true;
            const std::string module(text_ns::trim(s.substr(5, imp - 5)));
            std::vector<std::string> names;
            split_names(s.substr(imp + 8), names, true);
            // One edge for each name, all with the same module; "from m import *" leaves names
            // empty and so makes no edge.
            for (auto& name : names) out.push_back(ImportEdge{file, module, std::move(name)});
        } else if (s.size() >= 7 && s.starts_with("import ")) {
            std::vector<std::string> names;
            split_names(s.substr(7), names, false);
            for (auto& name : names) {
                const auto dot = name.rfind('.');
                // "import os.path as p" gives module "os.path" and symbol "path"; a name without a
                // dot is both. The symbol is copied out first because name is moved into the edge
                // on the next line.
                std::string symbol = dot == std::string::npos ? name : name.substr(dot + 1);
                out.push_back(ImportEdge{file, std::move(name), std::move(symbol)});
            }
        }
        // Goes on through the whole tree, so imports inside functions are listed as well.
        return true;
    });
    return out;
}

}  // namespace code_analyzer::ts
