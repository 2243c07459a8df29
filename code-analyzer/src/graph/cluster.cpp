#include "code_analyzer/graph/cluster.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <span>

namespace code_analyzer::graph {

std::uint32_t CodeGraph::find(std::string_view id) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(id) & mask;; i = (i + 1) & mask) {
        const std::uint32_t p = slots_[i];
        if (p == kNone || nodes_[p].id == id) return p;
    }
}

void CodeGraph::grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }

void CodeGraph::reserve(std::size_t nodes, std::size_t edges) {
    nodes_.reserve(nodes);
    edges_.reserve(edges);
    std::size_t slots = slots_.empty() ? 64 : slots_.size();
    while (slots < nodes * 2) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
}

void CodeGraph::rehash(std::size_t size) {
    std::vector<std::uint32_t> slots(size, kNone);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t p = 0; p < nodes_.size(); ++p) {
        std::size_t i = std::hash<std::string_view>{}(nodes_[p].id) & mask;
        while (slots[i] != kNone) i = (i + 1) & mask;
        slots[i] = p;
    }
    slots_ = std::move(slots);
}

std::uint32_t CodeGraph::add_node(const std::string& id, std::string name, std::string kind, std::string file,
                                  std::optional<std::uint64_t> line) {
    if (const auto p = find(id); p != kNone) return p;
    const auto i = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(CodeGraphNode{id, std::move(name), std::move(kind), std::move(file), line});
    if ((nodes_.size()) * 2 > slots_.size()) {
        grow();
    } else {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = std::hash<std::string_view>{}(nodes_[i].id) & mask;
        while (slots_[s] != kNone) s = (s + 1) & mask;
        slots_[s] = i;
    }
    return i;
}

std::uint32_t CodeGraph::node_for_id(const std::string& id) {
    if (const auto p = find(id); p != kNone) return p;
    const auto colon = id.find(':');
    std::string file = id.substr(0, colon);
    std::string name = id;
    if (colon != std::string::npos) {
        const auto next = id.find(':', colon + 1);
        name = id.substr(colon + 1, next == std::string::npos ? next : next - colon - 1);
    }
    return add_node(id, std::move(name), "unknown", std::move(file), std::nullopt);
}

std::vector<CodeGraphNode> CodeGraph::take_nodes() && {
    slots_.clear();
    return std::move(nodes_);
}

std::uint32_t CodeGraph::add_edge(const std::string& from, const std::string& to, std::string kind) {
    const auto s = node_for_id(from);
    const auto t = node_for_id(to);
    edges_.push_back(CodeGraphEdge{s, t, std::move(kind)});
    return static_cast<std::uint32_t>(edges_.size() - 1);
}

}  // namespace code_analyzer::graph

namespace code_analyzer::cluster {

using graph::CodeGraph;

// Node indices are positions: nodes are numbered in insertion order.
std::vector<std::uint32_t> community_labels(const CodeGraph& g) {
    const std::size_t n = g.nodes().size();
    const auto& edges = g.edges();
    std::vector<std::uint32_t> label(n);
    for (std::size_t p = 0; p < n; ++p) label[p] = static_cast<std::uint32_t>(p);
    if (n == 0) return label;

    std::vector<double> degree(n, 0.0);
    // Incident edges of each node in edge order (a self-loop once), all in
    // one list: node p's are incident[first[p], first[p + 1]).
    std::vector<std::uint32_t> first(n + 1, 0);
    for (const auto& e : edges) {
        degree[e.source] += 1;
        degree[e.target] += 1;
        ++first[e.source + 1];
        if (e.target != e.source) ++first[e.target + 1];
    }
    for (std::size_t p = 0; p < n; ++p) first[p + 1] += first[p];
    std::vector<std::uint32_t> incident(first[n]);
    {
        std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
        for (std::uint32_t e = 0; e < edges.size(); ++e) {
            incident[fill[edges[e].source]++] = e;
            if (edges[e].target != edges[e].source) incident[fill[edges[e].target]++] = e;
        }
    }
    auto incident_of = [&](std::uint32_t p) {
        return std::span<const std::uint32_t>(incident.data() + first[p], first[p + 1] - first[p]);
    };
    const double m2 = static_cast<double>(edges.size()) * 2;

    // Per label: edges with both ends in it, and edges with at least one end.
    std::vector<std::int64_t> internal(n, 0), touching(n, 0);
    auto account = [&](std::uint32_t e, std::int64_t sign) {
        const auto a = label[edges[e].source], b = label[edges[e].target];
        touching[a] += sign;
        if (a == b) internal[a] += sign;
        else touching[b] += sign;
    };
    for (std::uint32_t e = 0; e < edges.size(); ++e) account(e, 1);

    std::vector<std::uint32_t> candidates;
    std::vector<std::uint32_t> mark(n, UINT32_MAX);  // label -> position that collected it
    bool changed = true;
    for (int pass = 0; changed && pass < 100; ++pass) {
        changed = false;
        for (std::uint32_t p = 0; p < n; ++p) {
            const auto own = label[p];
            candidates.clear();
            for (auto e : incident_of(p)) {
                const auto& edge = edges[e];
                const auto other = edge.source == p ? edge.target : edge.source;
                const auto l = label[other];
                if (l == own || mark[l] == p) continue;
                mark[l] = p;
                candidates.push_back(l);
            }
            for (auto l : candidates) mark[l] = UINT32_MAX;
            if (candidates.empty()) continue;
            const double k = degree[p];
            auto best = own;
            double best_gain = 0.0;
            for (auto c : candidates) {
                const double gain = m2 > 0 ? (static_cast<double>(internal[c]) -
                                              static_cast<double>(touching[c]) * k / m2) / m2
                                           : 0.0;
                if (gain > best_gain) {
                    best_gain = gain;
                    best = c;
                }
            }
            if (best != own) {
                for (auto e : incident_of(p)) account(e, -1);
                label[p] = best;
                for (auto e : incident_of(p)) account(e, 1);
                changed = true;
            }
        }
    }
    return label;
}

double cohesion(const CodeGraph& g, const std::vector<std::uint32_t>& members) {
    const std::size_t s = members.size();
    if (s < 2) return 1.0;
    std::vector<bool> in(g.nodes().size(), false);
    for (auto m : members) in[m] = true;
    std::uint64_t count = 0;
    for (const auto& e : g.edges())
        if (in[e.source] && in[e.target]) ++count;
    return static_cast<double>(count) / static_cast<double>(static_cast<std::uint64_t>(s) * (s - 1));
}

namespace {

// With `owned` (the same graph, the caller's to throw away) the node ids
// move into the members, else they are copied.
std::vector<Cluster> communities(const CodeGraph& g, CodeGraph* owned) {
    const std::size_t n = g.nodes().size();
    if (n == 0) return {};
    const auto label = community_labels(g);
    // Groups in label order, members in node order.
    std::map<std::uint32_t, std::vector<std::uint32_t>> groups;
    for (std::uint32_t p = 0; p < n; ++p) groups[label[p]].push_back(p);
    std::map<std::uint32_t, std::uint64_t> internal;
    for (const auto& e : g.edges())
        if (label[e.source] == label[e.target]) ++internal[label[e.source]];
    std::vector<graph::CodeGraphNode> taken;
    if (owned) taken = std::move(*owned).take_nodes();
    std::vector<Cluster> out;
    out.reserve(groups.size());
    for (auto& [l, members] : groups) {
        Cluster c;
        c.id = l;
        const std::size_t s = members.size();
        c.cohesion = s < 2 ? 1.0 : static_cast<double>(internal[l]) / static_cast<double>(static_cast<std::uint64_t>(s) * (s - 1));
        c.members.reserve(s);
        for (auto m : members) c.members.push_back(owned ? std::move(taken[m].id) : g.nodes()[m].id);
        members.clear();
        members.shrink_to_fit();
        out.push_back(std::move(c));
    }
    std::stable_sort(out.begin(), out.end(), [](const Cluster& a, const Cluster& b) {
        if (a.members.size() != b.members.size()) return a.members.size() > b.members.size();
        return a.cohesion > b.cohesion;
    });
    for (std::size_t i = 0; i < out.size(); ++i) out[i].id = i;
    return out;
}

}  // namespace

std::vector<Cluster> detect_communities(const CodeGraph& g, double) { return communities(g, nullptr); }

std::vector<Cluster> detect_communities(CodeGraph&& g, double) { return communities(g, &g); }

}  // namespace code_analyzer::cluster
