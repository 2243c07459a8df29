/*
 * Condenses an AnalysisOutput into a ranked codebase map and a node-and-edge graph, and renders
 * them as text. The map joins definitions to resolved call edges through ids of the form
 * file::name, counts calls per symbol, module and file, and feeds the Markdown and HTML reports.
 * The graph is built apart from it, from the analysis's raw call and import edges, and goes to the
 * Mermaid and DOT renderers. Both builders work on pointers, indices and views into the analysis
 * or its edges, and sort by full tie-breaks before they cut, so hash table order stays out of the
 * lists they return.
 */
#include "code_analyzer/analyzer/overview.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "code_analyzer/analyzer/resolve.hpp"

namespace code_analyzer::analyzer {

namespace {

template <class T>
void cut(std::vector<T>& list, std::uint64_t limit, std::optional<std::string>& note) {
    // A limit equal to the size leaves the note untouched. With 5 items and a limit of 3 the note
    // reads "returned 3 of 5", so it has to be written before the resize loses the old size.
    if (limit >= list.size()) return;
    note = fmt::format("returned {} of {}", limit, list.size());
    list.resize(static_cast<std::size_t>(limit));
}

// This form has to match the edge ends byte for byte, since the degree tables are searched with
// it.
std::string symbol_id(const SymbolInfo& s) { return s.file + "::" + s.name; }

std::uint64_t count_in(const DegreeTable& t, const std::string& key) {
    auto it = t.find(key);
    return it == t.end() ? 0 : it->second;
}

void sort_by_file_line(std::vector<SymbolInfo>& v) {
    std::stable_sort(v.begin(), v.end(), [](const SymbolInfo& a, const SymbolInfo& b) {
        if (int c = a.file.compare(b.file); c != 0) return c < 0;
        return a.line < b.line;
    });
}

// The result goes between double quotes in DOT text, where a bare quote, or a backslash just
// before the closing quote, would break the string. For example a\b"c becomes a\\b\"c.
std::string dot_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

}  // namespace

std::string module_path(std::string_view path) {
    const std::string s = slash_form(path);
    const auto last = s.rfind('/');
    // A path with no directory, or with its only slash at the front, belongs to module ".": "b.c"
    // and "/b.c" both give ".", while "src/a/b.c" gives "src/a".
    if (last == std::string::npos || last == 0) return ".";
    return s.substr(0, last);
}

// Looks up each symbol's file::name id in both tables and keeps the input order. Symbols without
// calls either way are left out, and two symbols sharing an id each get that id's full counts.
std::vector<SymbolDegree> symbol_degrees(const std::vector<SymbolInfo>& symbols, const DegreeTable& incoming,
                                         const DegreeTable& outgoing) {
    std::vector<SymbolDegree> out;
    for (const auto& s : symbols) {
        const std::string id = symbol_id(s);
        const std::uint64_t in = count_in(incoming, id), outc = count_in(outgoing, id);
        if (in + outc > 0) out.push_back(SymbolDegree{id, s.name, s.file, s.kind, in, outc, in + outc});
    }
    return out;
}

namespace {

// One definition of the analysis as collect_symbols lists it (functions,
// then classes without the "impl@" blocks), by reference: the map copies
// only the symbols its answer shows.
struct SymbolRef {
    // Exactly one of the two pointers is set, as symbol_refs does it. The accessors test only
    // `function` and otherwise dereference `klass`, so a ref with both null must not be used. The
    // pointers lead into the analysis, which has to outlive the refs.
    const FunctionDef* function = nullptr;
    const ClassDef* klass = nullptr;
    const std::string& name() const { return function ? function->name : klass->name; }
    const std::string& file() const { return function ? function->file : klass->file; }
    std::uint64_t line() const { return function ? function->line : klass->line; }
    std::string_view kind() const { return function ? "function" : "class"; }
    SymbolInfo info() const {
        if (function) return SymbolInfo{function->name, "function", function->file, function->line, function->params, function->owner};
        // A class passes no owner, so that last field keeps its default.
        return SymbolInfo{klass->name, "class", klass->file, klass->line, klass->params};
    }
};

std::vector<SymbolRef> symbol_refs(const AnalysisOutput& analysis) {
    std::vector<SymbolRef> out;
    // An analysis without definitions gives an empty list, and the map is then built from files
    // and edges alone.
    if (!analysis.definitions) return out;
    const auto& d = *analysis.definitions;
    out.reserve(d.functions.size() + d.classes.size());
    for (const auto& f : d.functions) out.push_back(SymbolRef{&f, nullptr});
    for (const auto& c : d.classes)
        if (!(c.name.size() >= 5 && c.name.starts_with("impl@"))) out.push_back(SymbolRef{nullptr, &c});
    return out;
}

// Counts keyed by views into the edge list, which outlives them.
using ViewCounts = std::unordered_map<std::string_view, std::uint64_t>;

// A symbol that no edge names has no entry and counts as 0.
std::uint64_t count_of(const ViewCounts& t, std::string_view key) {
    auto it = t.find(key);
    return it == t.end() ? 0 : it->second;
}

// The symbols at the given places, ordered by file then line (stable), the
// first `limit` of them (after dropping neighbours with the same file,
// name and line when `unique`), copied out; the cut note tells how many
// there were.
std::vector<SymbolInfo> symbols_by_file_line(const std::vector<SymbolRef>& symbols, std::vector<std::uint32_t> at,
                                             bool unique, std::uint64_t limit, std::optional<std::string>& note) {
    // Only the indices move. Because the sort is stable, symbols with equal file and line stay in
    // the order in which `at` listed them.
    std::stable_sort(at.begin(), at.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (int c = symbols[a].file().compare(symbols[b].file()); c != 0) return c < 0;
        return symbols[a].line() < symbols[b].line();
    });
    // std::unique drops only adjacent equals, so it relies on the sort above having brought the
    // same file and line together.
    if (unique)
        at.erase(std::unique(at.begin(), at.end(),
                             [&](std::uint32_t a, std::uint32_t b) {
                                 return symbols[a].file() == symbols[b].file() &&
                                        symbols[a].name() == symbols[b].name() && symbols[a].line() == symbols[b].line();
                             }),
                 at.end());
    // The size is read after duplicates are gone: 6 places with 1 duplicate and a limit of 2 give
    // "returned 2 of 5".
    if (limit < at.size()) {
        note = fmt::format("returned {} of {}", limit, at.size());
        at.resize(static_cast<std::size_t>(limit));
    }
    std::vector<SymbolInfo> out;
    out.reserve(at.size());
    for (const std::uint32_t i : at) out.push_back(symbols[i].info());
    return out;
}

}  // namespace

// Collects symbols and edges, derives each symbol's degree, then fills modules, entry points,
// isolated symbols, core symbols and hotspots in turn. The limit applies to each list separately,
// and a list that loses items gets its own note in map.truncated. The summary totals describe the
// whole analysis, whatever the limit.
CodebaseMap build_codebase_map(const AnalysisOutput& analysis, std::uint64_t limit) {
    const auto symbols = symbol_refs(analysis);
    const auto edges = resolved_edges(analysis);
    // A shared empty list lets `files` be a plain reference whether or not the analysis has a
    // structure, without copying the file list.
    static const std::vector<FileInfo> kNoFiles;
    const auto& files = analysis.structure ? analysis.structure->files : kNoFiles;

    // The keys are the ids exactly as the edges spell them; no slashes are changed here.
    ViewCounts outgoing, incoming;
    for (const auto& e : edges) {
        ++outgoing[e.from];
        ++incoming[e.to];
    }
    // Each symbol's calls in and out, by its id.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> degree(symbols.size());
    {
        // One buffer is reused for each lookup id, so its storage is not allocated anew per
        // symbol.
        std::string id;
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            id.assign(symbols[i].file()).append("::").append(symbols[i].name());
            // The pair is calls in, then calls out. The code below unpacks it as [in, out] and
            // reads first and second in that order.
            degree[i] = {count_of(incoming, id), count_of(outgoing, id)};
        }
    }

    std::unordered_map<std::string, ModuleSummary> modules;
    // Creates the row on first use and gives it its path, so a module known only from a symbol or
    // an edge gets a row as well as one from the file list.
    auto module = [&](const std::string& key) -> ModuleSummary& {
        auto [it, fresh] = modules.try_emplace(key);
        if (fresh) it->second.path = key;
        return it->second;
    };
    for (const auto& f : files) ++module(module_path(f.path)).files;
    for (const auto& s : symbols) {
        auto& m = module(module_path(s.file()));
        if (s.function) ++m.functions;
        else ++m.classes;
    }
    // A call counts for the caller's module alone: an edge from x/a.c to y/b.c adds 1 to "x" and
    // nothing to "y".
    for (const auto& e : edges) ++module(module_path(id_file(e.from))).calls;

    CodebaseMap map;
    for (auto& [k, m] : modules) map.modules.push_back(std::move(m));
    // Paths are unique, so the order is total and the table's never shows.
    std::sort(map.modules.begin(), map.modules.end(), [](const ModuleSummary& a, const ModuleSummary& b) {
        // The rank is the plain sum of the four counts, so a module with 2 files, 5 functions, 1
        // class and 4 calls weighs 12.
        const auto wa = a.files + a.functions + a.classes + a.calls, wb = b.files + b.functions + b.classes + b.calls;
        if (wa != wb) return wa > wb;
        return a.path < b.path;
    });

    static constexpr std::array<std::string_view, 4> kEntryNames = {"main", "Run", "start", "boot"};
    // These hold indices into `symbols`. Each symbol lands in either isolated or connected, and
    // may be in entries as well: a function "main" without calls is both an entry point and
    // isolated.
    std::vector<std::uint32_t> entries, isolated, connected;
    for (std::uint32_t i = 0; i < symbols.size(); ++i) {
        const auto [in, out] = degree[i];
        // A symbol that calls others but is never called counts as a root, class or function. The
        // name test below applies to functions only, and works even when the function has callers.
        const bool by_degree = in == 0 && out > 0;
        const bool by_name = symbols[i].function &&
                             std::find(kEntryNames.begin(), kEntryNames.end(), symbols[i].name()) != kEntryNames.end();
        if (by_degree || by_name) entries.push_back(i);
        if (in + out == 0) isolated.push_back(i);
        else connected.push_back(i);
    }
    map.entrypoints = symbols_by_file_line(symbols, std::move(entries), true, limit, map.truncated.entrypoints);
    map.isolated_symbols = symbols_by_file_line(symbols, std::move(isolated), false, limit, map.truncated.isolated_symbols);

    // Orders by total calls, then by incoming calls, then by file and name. With 3 in and 1 out a
    // symbol comes before one with 1 in and 3 out, though both total 4.
    std::stable_sort(connected.begin(), connected.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto ta = degree[a].first + degree[a].second, tb = degree[b].first + degree[b].second;
        if (ta != tb) return ta > tb;
        if (degree[a].first != degree[b].first) return degree[a].first > degree[b].first;
        if (int c = symbols[a].file().compare(symbols[b].file()); c != 0) return c < 0;
        return symbols[a].name() < symbols[b].name();
    });
    // Cutting the indices first means that strings are built only for the symbols that stay.
    cut(connected, limit, map.truncated.core_symbols);
    for (const std::uint32_t i : connected) {
        const SymbolRef& s = symbols[i];
        const auto [in, out] = degree[i];
        map.core_symbols.push_back(
            SymbolDegree{s.file() + "::" + s.name(), s.name(), s.file(), std::string(s.kind()), in, out, in + out});
    }

    std::unordered_map<std::string, FileHotspot> hot;
    auto hotspot = [&](const std::string& key) -> FileHotspot& {
        auto [it, fresh] = hot.try_emplace(key);
        if (fresh) it->second.file = key;
        return it->second;
    };
    // Each listed file gets a zeroed row first, so files without symbols or calls still appear.
    // This must come before the counting loops, as insert_or_assign would wipe counts already
    // made.
    for (const auto& f : files) {
        const std::string key = slash_form(f.path);
        hot.insert_or_assign(key, FileHotspot{key});
    }
    for (const auto& s : symbols) {
        auto& h = hotspot(slash_form(s.file()));
        if (s.function) ++h.functions;
        else ++h.classes;
    }
    // Both ends are counted, so a call inside one file raises that file's outgoing and incoming
    // counts and adds 2 to its total.
    for (const auto& e : edges) {
        ++hotspot(id_file(e.from)).outgoing_calls;
        ++hotspot(id_file(e.to)).incoming_calls;
    }
    for (auto& [k, h] : hot) {
        // The total is worked out only here, once all four counts are final, and the sort below
        // ranks by it.
        h.total = h.functions + h.classes + h.incoming_calls + h.outgoing_calls;
        map.hotspot_files.push_back(std::move(h));
    }
    std::sort(map.hotspot_files.begin(), map.hotspot_files.end(), [](const FileHotspot& a, const FileHotspot& b) {
        if (a.total != b.total) return a.total > b.total;
        return a.file < b.file;
    });

    // Filled before modules and hotspots are cut; module_count in particular reads the list's size
    // and would otherwise report the limit.
    auto& sum = map.summary;
    sum.path = analysis.meta.path;
    sum.languages = analysis.meta.languages;
    sum.total_files = files.size();
    for (const auto& s : symbols) {
        if (s.function) ++sum.total_functions;
        else ++sum.total_classes;
    }
    sum.total_calls = edges.size();
    // Imports are counted as listed in the analysis, and an analysis without import data gives 0.
    sum.total_imports = analysis.imports ? analysis.imports->edges.size() : 0;
    sum.module_count = map.modules.size();

    cut(map.modules, limit, map.truncated.modules);
    cut(map.hotspot_files, limit, map.truncated.hotspot_files);
    return map;
}

// Adds a placeholder for each end that is not in the table yet and leaves existing nodes alone.
// The id splits at its last "::", else at its last ":", else it is all label: "a.c::N::f" gives
// file "a.c::N" and label "f", "a.c:12" gives "a.c" and "12", and "printf" has no file. If both
// ends are equal, the second round finds the node just added.
void ensure_graph_node(GraphNodeTable& nodes, const std::string& from, const std::string& to) {
    for (const std::string* end : {&from, &to}) {
        if (nodes.contains(*end)) continue;
        GraphDocNode n;
        n.id = *end;
        n.kind = "unknown";
        if (auto at = end->rfind("::"); at != std::string::npos) {
            n.file = end->substr(0, at);
            n.label = end->substr(at + 2);
        } else if (auto colon = end->rfind(':'); colon != std::string::npos) {
            n.file = end->substr(0, colon);
            n.label = end->substr(colon + 1);
        } else {
            n.label = *end;
        }
        nodes.emplace(*end, std::move(n));
    }
}

namespace {

// A node of the graph as views into the analysis: its id is file + sep +
// label ("a.c" "::" "f"; an edge's end without "::" splits at its last ":",
// or is all label). The table compares nodes by that id, so the views may be
// replaced by another split of the same id.
struct ViewNode {
    // Elements of an unordered_set are const, so the fields are mutable to let a later definition
    // overwrite them in place. Line and kind take no part in hashing or equality; the three pieces
    // may change only while their joined bytes stay the same.
    mutable std::string_view file, sep, label;
    mutable std::uint64_t line = 0;
    mutable std::string_view kind;  // "unknown" for an end no definition has
};

// The id's bytes in order, across its three pieces.
struct IdCursor {
    std::array<std::string_view, 3> parts;
    std::size_t part = 0, at = 0;
    explicit IdCursor(const ViewNode& n) : parts{n.file, n.sep, n.label} {}
    // The next byte, or -1 at the end.
    int next() {
        // A loop, since several pieces in a row may be empty: a node that is all label has neither
        // file nor separator.
        while (part < parts.size() && at == parts[part].size()) {
            ++part;
            at = 0;
        }
        if (part == parts.size()) return -1;
        // The cast keeps bytes from 0x80 up positive, so none is mistaken for the end mark -1 and
        // they order as std::string orders them.
        return static_cast<unsigned char>(parts[part][at++]);
    }
};

// As std::string's compare of the two ids.
int compare_ids(const ViewNode& a, const ViewNode& b) {
    IdCursor x(a), y(b);
    for (;;) {
        const int ca = x.next(), cb = y.next();
        if (ca != cb) return ca < cb ? -1 : 1;
        // Both ids ended together. When only one ends, its -1 is below any byte, so "ab" sorts
        // before "abc".
        if (ca < 0) return 0;
    }
}

struct IdHash {
    // Mixes in the bytes of the three pieces in order and nothing about where they meet, so two
    // splits of the same id hash alike, as IdEqual requires.
    std::size_t operator()(const ViewNode& n) const noexcept {
        std::uint64_t h = 1469598103934665603ULL;
        for (auto part : {n.file, n.sep, n.label})
            for (const char c : part) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        return static_cast<std::size_t>(h);
    }
};
struct IdEqual {
    bool operator()(const ViewNode& a, const ViewNode& b) const noexcept {
        // Comparing the total lengths first rejects most unequal ids without walking their bytes.
        return a.file.size() + a.sep.size() + a.label.size() == b.file.size() + b.sep.size() + b.label.size() &&
               compare_ids(a, b) == 0;
    }
};

// An edge's end as a placeholder node, split as ensure_graph_node does.
ViewNode end_node(std::string_view end) {
    // The pieces are views into the caller's string, which has to stay alive as long as the node
    // is used.
    ViewNode n;
    n.kind = "unknown";
    if (auto at = end.rfind("::"); at != std::string_view::npos) {
        n.file = end.substr(0, at);
        n.sep = end.substr(at, 2);
        n.label = end.substr(at + 2);
    } else if (auto colon = end.rfind(':'); colon != std::string_view::npos) {
        n.file = end.substr(0, colon);
        n.sep = end.substr(colon, 1);
        n.label = end.substr(colon + 1);
    } else {
        n.label = end;
    }
    return n;
}

}  // namespace

// Files definitions, then edge ends, sorts the nodes, copies out those that fit and finally adds
// edges between them. `full` switches off both limits. Missing definitions, calls or imports count
// as empty lists.
GraphDocument build_graph_document(const AnalysisOutput& analysis, bool include_imports, bool full,
                                   std::uint64_t max_nodes, std::uint64_t max_edges) {
    // Every node is filed as views first (a later definition of an id takes
    // its place, an edge's end adds a placeholder only for an id not seen),
    // and only the nodes the document keeps are copied out: on a large tree
    // the copies of all nodes and edges cost more than the analysis itself.
    std::unordered_set<ViewNode, IdHash, IdEqual> table;
    auto define = [&](std::string_view file, std::string_view name, std::string_view kind, std::uint64_t line) {
        const ViewNode n{file, "::", name, line, kind};
        auto [it, fresh] = table.insert(n);
        // insert keeps the old element when the id is known, so the new values are written over
        // it. All three pieces are replaced together, because "a" with "b::c" and "a::b" with "c"
        // are the same id split differently.
        if (!fresh) {
            it->file = n.file;
            it->sep = n.sep;
            it->label = n.label;
            it->line = n.line;
            it->kind = n.kind;
        }
    };
    if (analysis.definitions) {
        for (const auto& f : analysis.definitions->functions) define(f.file, f.name, "function", f.line);
        for (const auto& c : analysis.definitions->classes) {
            // These blocks are not filed as classes, but one named by an edge still enters below
            // as an unknown node.
            if (c.name.size() >= 5 && c.name.starts_with("impl@")) continue;
            define(c.file, c.name, "class", c.line);
        }
    }
    static const std::vector<CallEdge> kNoCalls;
    static const std::vector<ImportEdge> kNoImports;
    const auto& calls = analysis.calls ? analysis.calls->edges : kNoCalls;
    const auto& imports = include_imports && analysis.imports ? analysis.imports->edges : kNoImports;
    // An end whose id is already filed changes nothing, so defined symbols keep their kind and
    // line. Filing both ends of each edge also means an end can be absent later only if the node
    // limit removed it.
    for (const auto& e : calls) {
        table.insert(end_node(e.from));
        table.insert(end_node(e.to));
    }
    for (const auto& i : imports) {
        table.insert(end_node(i.from));
        table.insert(end_node(i.to));
    }

    // Ties in file and label are broken by the unique id, so the table's
    // order never reaches the document.
    std::vector<const ViewNode*> order;
    // Pointers to the elements are enough, since nothing is inserted into the table after this.
    order.reserve(table.size());
    for (const auto& n : table) order.push_back(&n);
    auto before = [](const ViewNode* a, const ViewNode* b) {
        if (int c = a->file.compare(b->file); c != 0) return c < 0;
        if (int c = a->label.compare(b->label); c != 0) return c < 0;
        return compare_ids(*a, *b) < 0;
    };
    GraphDocument doc;
    if (!full && max_nodes < order.size()) {
        // The condition above keeps this iterator in range. partial_sort puts only the first
        // max_nodes in order, which saves sorting the nodes about to be dropped.
        const auto kept = order.begin() + static_cast<std::ptrdiff_t>(max_nodes);
        std::partial_sort(order.begin(), kept, order.end(), before);
        order.erase(kept, order.end());
        doc.truncated = true;
    } else {
        std::sort(order.begin(), order.end(), before);
    }
    doc.nodes.reserve(order.size());
    for (const ViewNode* n : order) {
        GraphDocNode node;
        node.id.reserve(n->file.size() + n->sep.size() + n->label.size());
        node.id.append(n->file).append(n->sep).append(n->label);
        node.label = n->label;
        node.kind = n->kind;
        node.file = n->file;
        // A placeholder has no known line, so the document's field is left at its default.
        if (n->kind != "unknown") node.line = n->line;
        doc.nodes.push_back(std::move(node));
    }
    // The pointers in `order` dangle from here on, so this must follow the loop that copies the
    // nodes.
    table.clear();

    // The ids are views into doc.nodes, which must not grow or be reordered while the edges are
    // being added.
    std::unordered_set<std::string_view> ids;
    for (const auto& n : doc.nodes) ids.insert(n.id);
    // The edges between kept nodes, in the analysis's order, up to
    // max_edges; any other edge marks the document cut.
    auto add = [&](const std::string& from, const std::string& to, std::string_view kind) {
        // The limit is tested only when another edge arrives: with max_edges 2, a second edge fits
        // without marking the document, and a third sets truncated and returns false, which ends
        // both loops below.
        if (!full && doc.edges.size() >= max_edges) {
            doc.truncated = true;
            return false;
        }
        // An edge dropped for a missing node uses up none of max_edges, and the search goes on.
        if (ids.contains(from) && ids.contains(to)) doc.edges.push_back(GraphDocEdge{from, to, std::string(kind)});
        else doc.truncated = true;
        return true;
    };
    bool more = true;
    // Calls go first, so imports get only what is left of the edge limit.
    for (std::size_t k = 0; more && k < calls.size(); ++k) more = add(calls[k].from, calls[k].to, calls[k].type);
    for (std::size_t k = 0; more && k < imports.size(); ++k) more = add(imports[k].from, imports[k].to, "import");
    return doc;
}

// Node labels stand between double quotes and edge labels between bars in the Mermaid text, so
// both characters are replaced: a|b becomes "a b".
std::string mermaid_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"') out += "&quot;";
        else if (c == '|') out += ' ';
        else out += c;
    }
    return out;
}

// The leading "n" makes the name start with a letter even if the id starts with a digit or is
// empty. Anything but ASCII letters and digits becomes "_", so "a.c::f" gives "na_c__f".
std::string mermaid_id(std::string_view id) {
    std::string out = "n";
    out.reserve(id.size() + 1);
    for (char c : id) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        out += alnum ? c : '_';
    }
    return out;
}

// Keyed by the original node id, so that an edge's ends can be turned into the same names as the
// nodes.
void mermaid_id_table(const std::vector<GraphDocNode>& nodes, std::unordered_map<std::string, std::string>& table) {
    for (const auto& n : nodes) table.insert_or_assign(n.id, mermaid_id(n.id));
}

std::string render_mermaid(const GraphDocument& doc) {
    std::unordered_map<std::string, std::string> names;
    mermaid_id_table(doc.nodes, names);
    std::string out = "flowchart LR\n";
    for (const auto& n : doc.nodes) out += fmt::format("  {}[\"{}\"]\n", names[n.id], mermaid_label(n.label));
    for (const auto& e : doc.edges) {
        // find adds nothing for an unknown end, where operator[] would add an empty name; such an
        // edge is skipped.
        auto from = names.find(e.from), to = names.find(e.to);
        if (from == names.end() || to == names.end()) continue;
        out += fmt::format("  {} -->|{}| {}\n", from->second, mermaid_label(e.kind), to->second);
    }
    return out;
}

// DOT accepts quoted strings as node names, so the ids are used directly and need no name table.
// Edges are not checked against the node list; Graphviz creates a node for an end it has not seen.
std::string render_dot(const GraphDocument& doc) {
    std::string out = "digraph code_graph {\n  rankdir=LR;\n  node [shape=box];\n";
    for (const auto& n : doc.nodes)
        out += fmt::format("  \"{}\" [label=\"{}\", tooltip=\"{}\"];\n", dot_escape(n.id), dot_escape(n.label),
                           dot_escape(n.file));
    for (const auto& e : doc.edges)
        out += fmt::format("  \"{}\" -> \"{}\" [label=\"{}\"];\n", dot_escape(e.from), dot_escape(e.to),
                           dot_escape(e.kind));
    out += "}\n";
    return out;
}

// The limit shortens the four lists, while the summary lines still give totals for the whole
// analysis. The resolver counts come from resolve_summary on the analysis, not from the map.
std::string render_markdown_report(const AnalysisOutput& analysis, std::uint64_t limit) {
    const CodebaseMap map = build_codebase_map(analysis, limit);
    const ResolveSummary r = resolve_summary(analysis);
    const auto& s = map.summary;
    std::string out = "# Codebase Report\n\n## Summary\n\n";
    out += fmt::format("- Path: `{}`\n", s.path);
    out += fmt::format("- Languages: `{}`\n", joined(s.languages, ", "));
    out += fmt::format("- Files: {}\n- Functions: {}\n- Classes: {}\n- Calls: {}\n", s.total_files, s.total_functions,
                       s.total_classes, s.total_calls);
    out += fmt::format("- Resolver: {} resolved, {} ambiguous, {} unresolved\n\n", r.resolved, r.ambiguous, r.unresolved);
    out += "## Modules\n\n";
    for (const auto& m : map.modules)
        out += fmt::format("- `{}`: {} files, {} functions, {} classes, {} calls\n", m.path, m.files, m.functions,
                           m.classes, m.calls);
    out += "\n## Entry Points\n\n";
    for (const auto& e : map.entrypoints) out += fmt::format("- `{}` in `{}`:{}\n", e.name, e.file, e.line);
    out += "\n## Core Symbols\n\n";
    for (const auto& c : map.core_symbols)
        out += fmt::format("- `{}` in `{}`: {} incoming, {} outgoing\n", c.name, c.file, c.incoming, c.outgoing);
    out += "\n## Hotspot Files\n\n";
    for (const auto& h : map.hotspot_files)
        out += fmt::format("- `{}`: score {}, {} functions, {} classes\n", h.file, h.total, h.functions, h.classes);
    out += "\n## Notes\n\n";
    out += "- This report is generated from static structure extraction and best-effort call analysis.\n";
    out += "- Dynamic dispatch, generated code, and runtime imports may be incomplete.\n";
    return out;
}

// Built from the same map and resolver counts as the Markdown report but with less in it: entry
// points and the modules' class counts are left out.
std::string render_html_report(const AnalysisOutput& analysis, std::uint64_t limit) {
    const CodebaseMap map = build_codebase_map(analysis, limit);
    const ResolveSummary r = resolve_summary(analysis);
    const auto& s = map.summary;
    std::string out =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Codebase Report</title>"
        "<style>body{font-family:Arial,sans-serif;margin:32px;line-height:1.45;color:#222}h1,h2{margin-top:24px}"
        "table{border-collapse:collapse;width:100%;margin:12px 0}th,td{border:1px solid #ddd;padding:6px "
        "8px;text-align:left}th{background:#f6f6f6}code{background:#f3f3f3;padding:1px 4px}</style></head><body>"
        "<h1>Codebase Report</h1><h2>Summary</h2><table><tbody>";
    // Escapes both label and value itself, so callers pass raw text; passing text already escaped
    // would escape it twice.
    auto row = [&](std::string_view label, std::string_view value) {
        out += fmt::format("<tr><th>{}</th><td>{}</td></tr>", html_escape(label), html_escape(value));
    };
    row("Path", s.path);
    row("Languages", joined(s.languages, ", "));
    row("Files", std::to_string(s.total_files));
    row("Functions", std::to_string(s.total_functions));
    row("Classes", std::to_string(s.total_classes));
    row("Calls", std::to_string(s.total_calls));
    row("Resolver", fmt::format("{} resolved, {} ambiguous, {} unresolved", r.resolved, r.ambiguous, r.unresolved));
    out += "</tbody></table>";
    out += "<h2>Modules</h2><table><thead><tr><th>Module</th><th>Files</th><th>Functions</th><th>Calls</th></tr>"
           "</thead><tbody>";
    // Text cells go through html_escape before they are placed in the markup, while the counts are
    // numbers and are formatted directly.
    for (const auto& m : map.modules)
        out += fmt::format("<tr><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td></tr>", html_escape(m.path),
                           m.files, m.functions, m.calls);
    out += "</tbody></table>";
    out += "<h2>Core Symbols</h2><table><thead><tr><th>Name</th><th>File</th><th>Total</th></tr></thead><tbody>";
    for (const auto& c : map.core_symbols)
        out += fmt::format("<tr><td><code>{}</code></td><td>{}</td><td>{}</td></tr>", html_escape(c.name),
                           html_escape(c.file), c.total);
    out += "</tbody></table>";
    out += "<h2>Hotspot Files</h2><table><thead><tr><th>File</th><th>Score</th></tr></thead><tbody>";
    for (const auto& h : map.hotspot_files)
        out += fmt::format("<tr><td><code>{}</code></td><td>{}</td></tr>", html_escape(h.file), h.total);
    out += "</tbody></table>";
    out += "<p>This report is generated from static structure extraction and best-effort call analysis.</p>";
    out += "</body></html>";
    return out;
}

}  // namespace code_analyzer::analyzer
