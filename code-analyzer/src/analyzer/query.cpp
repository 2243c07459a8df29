/*
 * Answers queries over a finished analysis: symbol listings, definitions, references and call
 * graph walks, with arguments read from a JSON object. The list queries gather matching entries,
 * sort them by file and line, then cut one page and report the full match count beside it. The
 * call graph query first narrows the symbol to a single root id, handing back the candidates if
 * several fit, and then walks breadth-first, paging edges in the order it meets them. No state is
 * kept between calls, so paging relies on the same analysis giving the same order again.
 */
#include "code_analyzer/analyzer/query.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "code_analyzer/analyzer/entry.hpp"
#include "code_analyzer/analyzer/resolve.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/utf8.hpp"

namespace code_analyzer::analyzer {

namespace {

// Clamps at the largest value instead of wrapping. The test subtracts before it adds, so it cannot
// overflow itself; a wrapped sum would come out small and make make_pagination report a further
// page.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The pointer leads into args, so it must not outlive it. Arguments that are not an object are
// treated like a missing key and give nullptr.
const Value* member(const Value& args, std::string_view name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(name));
    return it == args.end() ? nullptr : &*it;
}

// A value of the wrong type counts as absent, not as an error: a numeric "kind" simply means no
// kind filter.
std::optional<std::string> string_arg(const Value& args, std::string_view name) {
    const Value* v = member(args, name);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

using mavo_base::text::ascii_iequals;

template <class Item>
QueryResult<Item> page(const std::vector<Item>& items, std::uint64_t offset, std::uint64_t limit) {
    QueryResult<Item> r;
    const std::uint64_t total = items.size();
    // Guards the subtraction below from wrapping. An offset at or past the end gives an empty page
    // that still carries the real total.
    if (offset < total) {
        // With 120 items, offset 100 and limit 50, take is min(50, 20) = 20, so offset + take
        // never passes the end of the vector.
        const std::uint64_t take = std::min<std::uint64_t>(limit, total - offset);
        r.items.assign(items.begin() + static_cast<std::ptrdiff_t>(offset),
                       items.begin() + static_cast<std::ptrdiff_t>(offset + take));
    }
    r.total_matches = total;
    r.returned = r.items.size();
    r.pagination = make_pagination(offset, limit, r.returned, total);
    return r;
}

// The name test with the query lower-cased once for a whole scan.
class NameTest {
public:
    // Keeps its own copy of the query, so the caller's text need not outlive the test. In exact
    // mode lowered_ stays empty, and the call operator returns before reading it.
    NameTest(std::string_view query, bool exact)
        : query_(query), lowered_(exact ? std::string() : mavo_base::text::to_lower(query)), exact_(exact) {}
    // Must give the same answers as symbol_matches. An empty query in the inexact mode accepts any
    // name.
    bool operator()(std::string_view name) const {
        if (exact_) return symbol_matches(name, query_, true);
        if (lowered_.empty()) return true;
        return mavo_base::text::to_lower(name).find(lowered_) != std::string::npos;
    }

private:
    std::string query_;
    std::string lowered_;
    bool exact_;
};

}  // namespace

// Derives the paging fields from counts the caller already has. Offset 50 with 50 returned out of
// 120 gives next 100, so has_more is set and next_offset is 100; at offset 100 with 20 returned,
// next equals the total and next_offset stays unset.
Pagination make_pagination(std::uint64_t offset, std::uint64_t limit, std::uint64_t returned, std::uint64_t total) {
    Pagination p;
    p.offset = offset;
    p.limit = limit;
    p.returned = returned;
    p.total = total;
    const std::uint64_t next = saturating_add(offset, returned);
    p.has_more = next < total;
    if (p.has_more) p.next_offset = next;
    return p;
}

// Exact mode is case-sensitive and accepts the full name or the part after the last "::". For
// "a::b::c", both "c" and "a::b::c" match, but "b::c" does not. Inexact mode looks for the lowered
// query anywhere in the lowered name.
bool symbol_matches(std::string_view name, std::string_view query, bool exact) {
    if (exact) {
        if (name == query) return true;
        const auto sep = name.rfind("::");
        if (sep == std::string_view::npos) return false;
        return name.substr(sep + 2) == query;
    }
    const std::string q = mavo_base::text::to_lower(query);
    if (q.empty()) return true;
    return mavo_base::text::to_lower(name).find(q) != std::string::npos;
}

std::vector<SymbolInfo> collect_symbols(const AnalysisOutput& analysis) {
    return collect_symbols(analysis, [](std::string_view, std::string_view) { return true; });
}

// Calls keep before building a SymbolInfo, so rejected entries cost no string copies. Functions
// come out ahead of classes, an order the later stable sort preserves for entries on the same file
// and line.
std::vector<SymbolInfo> collect_symbols(const AnalysisOutput& analysis,
                                        const std::function<bool(std::string_view name, std::string_view kind)>& keep) {
    std::vector<SymbolInfo> out;
    if (!analysis.definitions) return out;
    const auto& d = *analysis.definitions;
    for (const auto& f : d.functions)
        if (keep(f.name, "function")) out.push_back(SymbolInfo{f.name, "function", f.file, f.line, f.params, f.owner});
    for (const auto& c : d.classes) {
        // Class entries named like "impl@Foo" are dropped before keep sees them, so no filter can
        // bring them back.
        if (c.name.size() >= 5 && c.name.starts_with("impl@")) continue;
        if (keep(c.name, "class")) out.push_back(SymbolInfo{c.name, "class", c.file, c.line, c.params});
    }
    return out;
}

std::vector<SymbolInfo> filter_definitions(std::vector<SymbolInfo> symbols, std::string_view symbol,
                                           const Value& args) {
    const NameTest test(symbol, flag_arg(args, "exact"));
    std::erase_if(symbols, [&](const SymbolInfo& s) { return !test(s.name); });
    return symbols;
}

// Stability matters for paging: symbols that tie on file and line keep their collected order, so
// repeated calls on the same analysis cut the pages at the same places.
void sort_symbols(std::vector<SymbolInfo>& items) {
    std::stable_sort(items.begin(), items.end(), [](const SymbolInfo& a, const SymbolInfo& b) {
        if (int c = a.file.compare(b.file); c != 0) return c < 0;
        return a.line < b.line;
    });
}

// Imports are recorded without a line, so within a file they land ahead of calls that have one.
void sort_references(std::vector<ReferenceInfo>& items) {
    std::stable_sort(items.begin(), items.end(), [](const ReferenceInfo& a, const ReferenceInfo& b) {
        if (int c = a.file.compare(b.file); c != 0) return c < 0;
        return a.line < b.line;  // an absent line orders before any present one
    });
}

QueryResult<SymbolInfo> page_symbols(const std::vector<SymbolInfo>& items, std::uint64_t offset,
                                     std::uint64_t limit) {
    return page(items, offset, limit);
}

QueryResult<ReferenceInfo> page_references(const std::vector<ReferenceInfo>& items, std::uint64_t offset,
                                           std::uint64_t limit) {
    return page(items, offset, limit);
}

QueryResult<SymbolInfo> symbols_action(const AnalysisOutput& analysis, const Value& args) {
    // Only the matching symbols are copied out of the analysis.
    auto kind = string_arg(args, "kind");
    // "all" in any letter case means the same as leaving the argument out.
    if (kind && ascii_iequals(*kind, "all")) kind.reset();
    const auto query = string_arg(args, "query");
    // Stays empty when there is no query, in which case the filter below lets names through
    // untested.
    std::optional<NameTest> test;
    if (query) test.emplace(*query, flag_arg(args, "exact"));
    auto items = collect_symbols(analysis, [&](std::string_view name, std::string_view k) {
        return (!kind || ascii_iequals(k, *kind)) && (!test || (*test)(name));
    });
    sort_symbols(items);
    return page_symbols(items, offset_arg(args), limit_arg(args, 50));
}

// Unlike symbols_action, the symbol is mandatory, and a failure to read it is returned before any
// scan.
std::expected<QueryResult<SymbolInfo>, AnalyzerError> definitions_action(const AnalysisOutput& analysis,
                                                                         const Value& args) {
    auto symbol = required_str(args, "symbol");
    if (!symbol) return std::unexpected(symbol.error());
    const NameTest test(*symbol, flag_arg(args, "exact"));
    auto items = collect_symbols(analysis, [&](std::string_view name, std::string_view) { return test(name); });
    sort_symbols(items);
    return page_symbols(items, offset_arg(args), limit_arg(args, 50));
}

std::expected<QueryResult<ReferenceInfo>, AnalyzerError> references_action(const AnalysisOutput& analysis,
                                                                           const Value& args) {
    auto symbol = required_str(args, "symbol");
    if (!symbol) return std::unexpected(symbol.error());
    const NameTest test(*symbol, flag_arg(args, "exact"));
    std::vector<ReferenceInfo> items;
    // One entry per matching edge, even when both ends match. The reported file is taken from the
    // caller's id, since the reference sits where the call is made.
    if (analysis.calls)
        for (const auto& e : analysis.calls->edges)
            if (test(e.from) || test(e.to)) items.push_back(ReferenceInfo{id_file(e.from), e.line, "call", e.from, e.to});
    // An import matches by the symbol it names or by its target, but the entry shows the target in
    // either case.
    if (analysis.imports)
        for (const auto& i : analysis.imports->edges)
            if (test(i.symbol) || test(i.to)) items.push_back(ReferenceInfo{i.from, std::nullopt, "import", i.from, i.to});
    sort_references(items);
    return page_references(items, offset_arg(args), limit_arg(args, 50));
}

// std::unique drops equal neighbours only, so the sort has to come first.
std::vector<std::string> collect_sorted_unique(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

// Splits on anything outside ASCII letters, digits and underscore, then drops one-character
// pieces. "Foo::bar_1 x foo" yields "bar_1" and "foo": "x" is too short, and the two spellings of
// foo merge once lowered.
std::vector<std::string> collect_sorted_unique_terms(std::string_view query) {
    std::vector<std::string> terms;
    auto word = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::size_t i = 0;
    while (i < query.size()) {
        if (!word(static_cast<unsigned char>(query[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < query.size() && word(static_cast<unsigned char>(query[j]))) ++j;
        // A piece holds no white space, so trimming leaves it whole.
        if (j - i >= 2) terms.push_back(mavo_base::text::to_lower(query.substr(i, j - i)));
        // Since query[i] was a word character, j is past i here, so the loop always advances.
        i = j;
    }
    return collect_sorted_unique(std::move(terms));
}

std::string_view direction_name(CallDirection d) {
    switch (d) {
        case CallDirection::Incoming: return "incoming";
        case CallDirection::Both: return "both";
        case CallDirection::Outgoing: break;
    }
    return "outgoing";
}

// The comparison is case-sensitive, and a missing or unknown direction falls back to outgoing
// without an error.
CallDirection direction_arg(const Value& args) {
    auto d = string_arg(args, "direction");
    if (d == "incoming") return CallDirection::Incoming;
    if (d == "both") return CallDirection::Both;
    return CallDirection::Outgoing;
}

// Two edges are the same when caller, callee and type agree, as in "a->b:call". The line is left
// out, so repeated calls between one pair share a key. Both overloads must build identical text.
std::string edge_key(const CallEdge& e) { return e.from + "->" + e.to + ":" + e.type; }
std::string edge_key(const EdgeView& e) {
    std::string key;
    // The extra 3 covers "->" and ":".
    key.reserve(e.from.size() + e.to.size() + e.type.size() + 3);
    key.append(e.from).append("->").append(e.to).append(":").append(e.type);
    return key;
}

std::vector<EdgeView> edge_views(const std::vector<CallEdge>& edges) {
    std::vector<EdgeView> out;
    out.reserve(edges.size());
    for (const auto& e : edges) out.emplace_back(e);
    return out;
}

std::expected<RootMatch, AnalyzerError> match_call_graph_root(const std::vector<CallEdge>& edges,
                                                              std::string_view symbol, bool exact) {
    // The temporary views live until the call returns, and the result holds its own strings, so
    // nothing dangles.
    return match_call_graph_root(edge_views(edges), symbol, exact);
}

// Looks for ids at both ends of the edges, so a function without any edge is not found even if it
// is defined. The result holds a string for a single distinct id and a sorted list for several:
// exact "run" against "a::run" and "b::run" is ambiguous and gives the list.
std::expected<RootMatch, AnalyzerError> match_call_graph_root(std::span<const EdgeView> edges,
                                                              std::string_view symbol, bool exact) {
    const NameTest test(symbol, exact);
    std::vector<std::string> ids;
    for (const auto& e : edges) {
        if (test(e.from)) ids.emplace_back(e.from);
        if (test(e.to)) ids.emplace_back(e.to);
    }
    ids = collect_sorted_unique(std::move(ids));
    if (ids.empty())
        return std::unexpected(AnalyzerError{fmt::format("No call graph root matched symbol: {}", symbol), {}});
    if (ids.size() == 1) return RootMatch{std::move(ids.front())};
    return RootMatch{std::move(ids)};
}

CallGraphAmbiguityResult call_graph_ambiguity(std::string_view symbol, std::vector<std::string> candidates) {
    CallGraphAmbiguityResult r;
    r.symbol = std::string(symbol);
    // Read before the move below empties the vector.
    r.candidate_count = candidates.size();
    r.candidates = std::move(candidates);
    r.message = fmt::format(
        "Multiple call graph roots matched `{}`. Specify a language, file, or fully qualified root before answering.",
        symbol);
    return r;
}

CallGraphPage call_graph(const std::vector<CallEdge>& edges, std::string_view root, CallDirection direction,
                         std::uint64_t depth, std::uint64_t offset, std::uint64_t limit) {
    return call_graph(edge_views(edges), root, direction, depth, offset, limit);
}

// Breadth-first walk from root. The page is filled during the walk, which continues after the page
// is full so that total counts the whole reachable set within depth.
CallGraphPage call_graph(std::span<const EdgeView> edges, std::string_view root, CallDirection direction,
                         std::uint64_t depth, std::uint64_t offset, std::uint64_t limit) {
    // Keys and pointers refer to the caller's edges, which must stay in place until the walk ends.
    std::unordered_map<std::string_view, std::vector<const EdgeView*>> outgoing, incoming;
    for (const auto& e : edges) {
        outgoing[e.from].push_back(&e);
        incoming[e.to].push_back(&e);
    }
    CallGraphPage page;
    // Holds nodes already queued, which makes the walk finish on cyclic graphs; seen does the same
    // job for edges.
    std::unordered_set<std::string> visited{std::string(root)};
    std::unordered_set<std::string> seen;
    std::deque<std::pair<std::string, std::uint64_t>> queue;
    queue.emplace_back(std::string(root), 0);
    std::vector<const EdgeView*> gathered;
    while (!queue.empty()) {
        auto [node, d] = std::move(queue.front());
        queue.pop_front();
        // Nodes at the depth limit are queued but not expanded. Depth 2 expands the root and its
        // direct neighbours; depth 0 yields no edges.
        if (d >= depth) continue;
        gathered.clear();
        if (direction != CallDirection::Incoming)
            if (auto it = outgoing.find(node); it != outgoing.end())
                gathered.insert(gathered.end(), it->second.begin(), it->second.end());
        if (direction != CallDirection::Outgoing)
            if (auto it = incoming.find(node); it != incoming.end())
                gathered.insert(gathered.end(), it->second.begin(), it->second.end());
        for (const EdgeView* e : gathered) {
            // Under Both, an edge turns up from each of its ends, and a self-call sits in both
            // lists for one node. The first sighting counts and later ones are skipped.
            if (!seen.insert(edge_key(*e)).second) continue;
            // Before the increment, total is this edge's zero-based position. With offset 2 and
            // limit 2, the edges at positions 2 and 3 are kept.
            if (page.total >= offset && page.edges.size() < limit) page.edges.push_back(e->copy());
            ++page.total;
            // Picks the far end whichever way the edge was reached. A self-call gives the node
            // itself, which is already visited.
            const std::string_view other = e->from == node ? e->to : e->from;
            if (visited.emplace(other).second) queue.emplace_back(std::string(other), d + 1);
        }
    }
    return page;
}

std::expected<Value, AnalyzerError> call_graph_action(const AnalysisOutput& analysis, const Value& args) {
    auto symbol = required_str(args, "symbol");
    if (!symbol) return std::unexpected(symbol.error());
    const bool exact = flag_arg(args, "exact");
    // Walked where the calls resolve: a method call written with its
    // receiver's type, or a call into another file, joins its target's id.
    const ResolvedEdges resolved = resolved_edges(analysis);
    // The span views storage owned by resolved, which therefore has to outlive the walk.
    const std::span<const EdgeView> edges = resolved.edges;
    auto root = match_call_graph_root(edges, *symbol, exact);
    if (!root) return std::unexpected(root.error());
    // Ambiguity is returned as an ordinary value with the candidates, not as an error, and no walk
    // takes place.
    if (auto* candidates = std::get_if<std::vector<std::string>>(&*root))
        return mavo_base::json::to_value(call_graph_ambiguity(*symbol, std::move(*candidates)));
    // A reference into root, so root must not be moved from while id is in use.
    const std::string& id = std::get<std::string>(*root);
    const CallDirection direction = direction_arg(args);
    const std::uint64_t depth = uint_arg(args, "depth", 2);
    const std::uint64_t limit = limit_arg(args, 50);
    const std::uint64_t offset = offset_arg(args);
    auto walked = call_graph(edges, id, direction, depth, offset, limit);
    CallGraphResult r;
    r.root = id;
    r.direction = std::string(direction_name(direction));
    r.depth = depth;
    r.total_edges = walked.total;
    // Counted before the edges are moved into the result below.
    r.returned_edges = walked.edges.size();
    r.pagination = make_pagination(offset, limit, r.returned_edges, r.total_edges);
    r.edges = std::move(walked.edges);
    return mavo_base::json::to_value(r);
}

}  // namespace code_analyzer::analyzer
