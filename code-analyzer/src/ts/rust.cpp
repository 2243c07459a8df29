/*
 * Turns the syntax tree of one Rust source into flat lists of function definitions, type
 * definitions, call edges and import edges. Each extract method walks the tree from its root for
 * itself and shares no state with the others, so their order does not matter. A method call takes
 * the longest path: extract_calls hands the receiver text and the enclosing function to
 * qualified_method, which looks for a declared type among the parameters and then in the let table
 * that LetCache keeps for that function. Callees are named from source text alone, under the id of
 * the calling file.
 */
#include <unordered_map>
#include <unordered_set>

#include "mavo_base/text/utf8.hpp"
#include "ts/analyzers.hpp"
#include "ts/walk.hpp"

namespace code_analyzer::ts {

using namespace detail;
namespace text_ns = mavo_base::text;

namespace {

// ASCII only: `self` and `_x1` pass, while `foo()`, `v[0]` and an empty string fail.
// qualified_method relies on this to look up declared types only for receivers that begin with a
// plain name.
bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// The prefix must not be empty: every string starts with the empty one, so the loop would not end.
// Repeats go too, so `&&x` with `&` gives `x`. The result is a view into the caller's text.
std::string_view strip_prefixes(std::string_view s, std::string_view p) {
    while (s.starts_with(p)) s.remove_prefix(p.size());
    return s;
}

// The declared type of each name that a let declaration of one function
// gives, taken in the search order of a method call's qualification: depth
// first from the function item with a stack, later siblings first, the first
// declaration with a readable type winning. Built once per function, so the
// method calls of a function cost one search, not one each.
using LetTypes = std::unordered_map<std::string, std::string>;

// With `let a: X = p; let a: Y = q;` in one block, the second declaration is popped first and the
// table holds a -> Y.
LetTypes let_types(TSNode fn, std::string_view content) {
    LetTypes out;
    std::vector<TSNode> stack{fn};
    while (!stack.empty()) {
        const TSNode n = stack.back();
        stack.pop_back();
        if (is(n, "let_declaration")) {
            const TSNode type = field(n, "type");
            if (!ts_node_is_null(type)) {
                auto pattern = text(field(n, "pattern"), content);
                auto t = text(type, content);
                // The key is the whole pattern text. A tuple pattern is stored as `(a, b)` and
                // matches no receiver, because lookups use a single identifier.
                if (pattern && t) out.try_emplace(std::string(text_ns::trim(*pattern)), std::string(text_ns::trim(*t)));
            }
        }
        for (TSNode c : children(n)) stack.push_back(c);
    }
    return out;
}

// The let tables of the functions met so far in one file, by function node.
class LetCache {
public:
    // Node ids are told apart only within one tree, so a cache must not outlive the tree it was
    // filled from. The returned reference stays valid when later functions are added, since
    // unordered_map does not move its elements.
    const LetTypes& of(TSNode fn, std::string_view content) {
        auto it = tables_.find(fn.id);
        if (it == tables_.end()) it = tables_.emplace(fn.id, let_types(fn, content)).first;
        return it->second;
    }

private:
    std::unordered_map<const void*, LetTypes> tables_;
};

// The method callee qualified by the receiver's declared type, when the
// enclosing function's parameters or let declarations give one.
std::string qualified_method(TSNode fn, std::optional<std::string> receiver_text, const std::string& method,
                             std::string_view content, LetCache& lets) {
    if (!receiver_text) return method;
    const std::string receiver(text_ns::trim(*receiver_text));
    if (receiver.empty()) return method;
    const auto dot = receiver.find('.');
    // Only the part before the first dot is looked up. For `cfg.items.push(1)` with `cfg: Config`
    // the receiver is `cfg.items`, the head is `cfg`, and the result is `Config::push`; without a
    // declared type it is `cfg.items::push`.
    const std::string head = dot == std::string::npos ? receiver : receiver.substr(0, dot);
    const std::string fallback = receiver + "::" + method;
    if (head.empty() || !is_identifier(head)) return fallback;
    // A call outside any function has no parameters or let declarations to search, so this must
    // come before the first use of fn.
    if (ts_node_is_null(fn)) return fallback;

    const TSNode params = field(fn, "parameters");
    if (!ts_node_is_null(params)) {
        for (TSNode p : children(params)) {
            if (!is(p, "parameter")) continue;
            auto t = text(p, content);
            if (!t) continue;
            const auto colon = t->find(':');
            if (colon == std::string::npos) continue;
            std::string_view name = text_ns::trim(std::string_view(*t).substr(0, colon));
            name = strip_prefixes(name, "mut ");
            // The order handles `mut x`, `&x` and `&mut x` alike: the last loses `&` first, and
            // only then is its `mut ` at the front. The type is kept as written, so `v: &mut
            // Vec<u8>` makes `v.push(1)` into `&mut Vec<u8>::push`.
            name = strip_prefixes(name, "&");
            name = strip_prefixes(name, "mut ");
            name = text_ns::trim(name);
            const std::string_view type = text_ns::trim(std::string_view(*t).substr(colon + 1));
            if (!name.empty() && !type.empty() && name == head) return std::string(type) + "::" + method;
        }
    }
    // Let declarations anywhere in the function, code after the call and
    // nested closures and blocks included.
    const LetTypes& types = lets.of(fn, content);
    if (auto it = types.find(head); it != types.end()) return it->second + "::" + method;
    return fallback;
}

}  // namespace

std::vector<FunctionDef> RustAnalyzer::extract_functions(const Tree& tree, std::string_view content,
                                                         const std::string& file) const {
    std::vector<FunctionDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "function_item")) return true;
        std::vector<std::string> params;
        const TSNode list = field(n, "parameters");
        if (!ts_node_is_null(list)) {
            for (TSNode p : children(list)) {
                if (is(p, "parameter")) {
                    const TSNode pat = field(p, "pattern");
                    if (!ts_node_is_null(pat))
                        if (auto t = text(pat, content)) params.push_back(std::move(*t));
                } else if (is(p, "self_parameter")) {
                    // `self`, `&self` and `&mut self` are all recorded as plain `self`, in their
                    // place in the list.
                    params.emplace_back("self");
                }
            }
        }
        if (auto name = text(field(n, "name"), content)) {
            FunctionDef f{std::move(*name), file, line_of(n), col_of(n), std::nullopt, std::nullopt};
            // An empty list leaves params unset, so a function without parameters has no value
            // here rather than an empty vector.
            if (!params.empty()) f.params = std::move(params);
            out.push_back(std::move(f));
        }
        // Does not descend into a function, so functions nested in its body are not listed. Those
        // in impl blocks and modules are reached, as the walk goes on through every other node.
        return false;
    });
    return out;
}

std::vector<ClassDef> RustAnalyzer::extract_classes(const Tree& tree, std::string_view content,
                                                    const std::string& file) const {
    std::vector<ClassDef> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (is(n, "struct_item") || is(n, "enum_item") || is(n, "trait_item"))
            if (auto name = text(field(n, "name"), content))
                out.push_back(ClassDef{std::move(*name), file, line_of(n), col_of(n), {}, {}, {}});
        // Descends even into matched items and function bodies, so types declared locally are
        // listed as well.
        return true;
    });
    return out;
}

std::vector<CallEdge> RustAnalyzer::extract_calls(const Tree& tree, std::string_view content, const std::string& file,
                                                  const std::vector<FunctionDef>&) const {
    std::vector<CallEdge> out;
    std::unordered_set<std::string> seen;
    LetCache lets;
    walk_scoped(tree.root(), [](TSNode a) { return is(a, "function_item"); }, [&](TSNode n, TSNode scope, const std::vector<TSNode>&) {
        std::optional<std::string> callee;
        const char* type = "direct";
        if (is(n, "call_expression")) {
            const TSNode fn = field(n, "function");
            if (is(fn, "identifier")) {
                callee = text(fn, content);
            } else if (is(fn, "scoped_identifier")) {
                if (auto t = text(fn, content)) callee = std::string(text_ns::trim(*t));
            } else if (is(fn, "field_expression")) {
                if (auto method = text(field(fn, "field"), content)) {
                    // The receiver text can itself be a call: `a().b()` yields `a()::b` here, and
                    // the walk then reaches the inner `a()` as a direct call.
                    callee = qualified_method(scope, text(field(fn, "value"), content), *method, content, lets);
                    type = "method";
                }
            }
        } else if (is(n, "macro_invocation")) {
            callee = text(field(n, "macro"), content);
            type = "macro";
        }
        // Other callee forms give no edge, but their children are still visited for calls inside
        // them.
        if (!callee) return true;
        std::string from = file + "::<top>";
        const TSNode def = scope;
        if (!ts_node_is_null(def))
            if (auto caller = text(field(def, "name"), content)) from = file + "::" + *caller;
        // The callee is put under the calling file without looking up where it is defined:
        // `helper()` in `run` of `src/a.rs` gives `src/a.rs::run` to `src/a.rs::helper`.
        std::string to = file + "::" + *callee;
        // One edge is kept for each caller, callee and call type, with the position of the first
        // such call. The key must be built before from and to are moved into the edge.
        if (seen.insert(from + "->" + to + ":" + type).second)
            out.push_back(CallEdge{std::move(from), std::move(to), type, line_of(n), col_of(n)});
        return true;
    });
    return out;
}

std::vector<ImportEdge> RustAnalyzer::extract_imports(const Tree& tree, std::string_view content,
                                                      const std::string& file) const {
    std::vector<ImportEdge> out;
    walk(tree.root(), [&](TSNode n, const auto&) {
        if (!is(n, "use_declaration")) return true;
        std::vector<std::string> segments;
        walk(n, [&](TSNode s, const auto&) {
            // Only leaf names are collected, not the scoped path nodes around them, so each
            // segment counts once and comes in source order. `use crate::a::b;` gives the path
            // `crate::a::b` and the symbol `b`.
            if (is(s, "identifier") || is(s, "self") || is(s, "crate") || is(s, "super")) {
                if (auto t = text(s, content)) {
                    std::string seg(text_ns::trim(*t));
                    if (!seg.empty() && seg != "use") segments.push_back(std::move(seg));
                }
            }
            return true;
        });
        // segments.back() below needs at least one segment.
        if (segments.empty()) return false;
        std::string path;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (i) path += "::";
            path += segments[i];
        }
        // The `*` is not among the collected segments, so the wildcard is looked for in the
        // declaration's text: `use a::b::*;` gives the path `a::b` with the symbol `*`.
        const auto whole = text(n, content).value_or("");
        std::string symbol = (whole.find("::*") != std::string::npos || whole.find(":: *") != std::string::npos)
                                 ? std::string("*")
                                 : segments.back();
        out.push_back(ImportEdge{file, std::move(path), std::move(symbol)});
        return false;
    });
    return out;
}

}  // namespace code_analyzer::ts
