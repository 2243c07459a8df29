#include <unordered_set>

#include "ts/analyzers.hpp"
#include "ts/walk.hpp"

namespace code_analyzer::ts {

using namespace detail;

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
        return true;
    });
    return out;
}

std::vector<CallEdge> JavaAnalyzer::extract_calls(const Tree& tree, std::string_view content,
                                                  const std::string& file, const std::vector<FunctionDef>&) const {
    std::vector<CallEdge> out;
    std::unordered_set<std::string> seen;
    walk_scoped(tree.root(), [](TSNode a) { return is(a, "method_declaration"); }, [&](TSNode n, TSNode scope, const std::vector<TSNode>&) {
        if (!is(n, "method_invocation")) return true;
        TSNode callee_node = field(n, "name");
        if (ts_node_is_null(callee_node)) {
            const uint32_t named = ts_node_named_child_count(n);
            if (named > 0) callee_node = ts_node_named_child(n, named - 1);
        }
        auto callee = text(callee_node, content);
        if (!callee) return true;
        std::string from = file + "::<top>";
        const TSNode m = scope;
        if (!ts_node_is_null(m))
            if (auto caller = text(field(m, "name"), content)) from = file + "::" + *caller;
        std::string to = file + "::" + *callee;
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
            if (!is(c, "scoped_identifier")) continue;
            if (auto t = text(c, content)) {
                const auto dot = t->rfind('.');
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
