/*
 * Builds graphs whose nodes are numbered in insertion order and divides their nodes into clusters.
 * A node's position is the common key: the slot tables map an id to it, edges store it, and
 * cluster labels are positions too. Clustering lets nodes take over labels from their neighbours,
 * gathers equal labels into groups, and sorts and renumbers those groups. Add nodes before edges:
 * CodeGraph invents a placeholder for an unknown end, while LinkGraph drops the edge. The
 * overloads that take a graph by rvalue move its ids out, so it must not be used for lookups
 * afterwards.
 */
#include "code_analyzer/graph/cluster.hpp"

#include <algorithm>
#include <functional>
#include <span>

namespace code_analyzer::graph {

namespace {

// Marks a free slot and also means "not found". The find methods return it unchanged and their
// callers compare with kNone, so the two values must stay equal.
constexpr std::uint32_t kNoNode = UINT32_MAX;

// Open addressing over node positions, keyed by ids kept in the graph's own
// list (`id_at(p)`): no second copy of every id. Size a power of two, at
// most half full.
template <class IdAt>
std::uint32_t find_slot(const std::vector<std::uint32_t>& slots, std::string_view id, IdAt id_at) {
    // Without this test the mask of an empty table would wrap around to the largest size_t and the
    // probe would read out of bounds.
    if (slots.empty()) return kNoNode;
    const std::size_t mask = slots.size() - 1;
    // Linear probing: with 64 slots the mask is 63, so hash 130 starts at slot 2, and slot 63 is
    // followed by slot 0. The loop has no other bound; it ends because a table at most half full
    // has a free slot.
    for (std::size_t i = std::hash<std::string_view>{}(id) & mask;; i = (i + 1) & mask) {
        const std::uint32_t p = slots[i];
        if (p == kNoNode || id_at(p) == id) return p;
    }
}

// Needs a table with a free slot and an id not yet in it: duplicates are not detected here, so
// callers run find first.
void place(std::vector<std::uint32_t>& slots, std::uint32_t p, std::string_view id) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(id) & mask;
    while (slots[i] != kNoNode) i = (i + 1) & mask;
    slots[i] = p;
}

// Places all count nodes anew, since a slot depends on the table size. The new size must be a
// power of two above count.
template <class IdAt>
void rehash_slots(std::vector<std::uint32_t>& slots, std::size_t size, std::size_t count, IdAt id_at) {
    std::vector<std::uint32_t> fresh(size, kNoNode);
    for (std::uint32_t p = 0; p < count; ++p) place(fresh, p, id_at(p));
    slots = std::move(fresh);
}

// Doubles until the nodes fill at most half: from an empty table, 100 nodes go 64, 128, 256. The
// result is never below the current size.
std::size_t slots_for(std::size_t have, std::size_t nodes) {
    std::size_t slots = have == 0 ? 64 : have;
    while (slots < nodes * 2) slots *= 2;
    return slots;
}

}  // namespace

std::uint32_t CodeGraph::find(std::string_view id) const {
    return find_slot(slots_, id, [this](std::uint32_t p) -> std::string_view { return nodes_[p].id; });
}

void CodeGraph::grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }

void CodeGraph::reserve(std::size_t nodes, std::size_t edges) {
    nodes_.reserve(nodes);
    edges_.reserve(edges);
    const std::size_t slots = slots_for(slots_.size(), nodes);
    if (slots > slots_.size()) rehash(slots);
}

void CodeGraph::rehash(std::size_t size) {
    rehash_slots(slots_, size, nodes_.size(), [this](std::uint32_t p) -> std::string_view { return nodes_[p].id; });
}

std::uint32_t CodeGraph::add_node(const std::string& id, std::string name, std::string kind, std::string file,
                                  std::optional<std::uint64_t> line) {
    // The first record for an id wins; the other arguments are then ignored. A node that add_edge
    // created as "unknown" therefore keeps that kind if the real node is added later.
    if (const auto p = find(id); p != kNone) return p;
    const auto i = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(CodeGraphNode{id, std::move(name), std::move(kind), std::move(file), line});
    // The node is already in the list, so growing places it along with the others, and placing it
    // again would store it twice. With 64 slots the 33rd node triggers this, as 66 exceeds 64.
    if ((nodes_.size()) * 2 > slots_.size()) grow();
    else place(slots_, i, nodes_[i].id);
    return i;
}

// Finds the node or derives one from the id's parts: "a.cpp:run:12" gives file a.cpp and name run.
// An id without a colon becomes both file and name, because substr with npos takes the whole
// string.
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
    // The slots hold positions in the list that is about to leave; once they are cleared, find
    // reports every id as absent instead of reading moved-out nodes.
    slots_.clear();
    return std::move(nodes_);
}

std::uint32_t CodeGraph::add_edge(const std::string& from, const std::string& to, std::string kind) {
    // The source is resolved first, so when both ends are new it gets the lower position. Repeated
    // edges are kept as separate entries.
    const auto s = node_for_id(from);
    const auto t = node_for_id(to);
    edges_.push_back(CodeGraphEdge{s, t, std::move(kind)});
    return static_cast<std::uint32_t>(edges_.size() - 1);
}

std::uint32_t LinkGraph::find(std::string_view id) const {
    return find_slot(slots_, id, [this](std::uint32_t p) -> std::string_view { return ids_[p]; });
}

void LinkGraph::reserve(std::size_t nodes, std::size_t edges) {
    ids_.reserve(nodes);
    edges_.reserve(edges);
    const std::size_t slots = slots_for(slots_.size(), nodes);
    if (slots > slots_.size())
        rehash_slots(slots_, slots, ids_.size(), [this](std::uint32_t p) -> std::string_view { return ids_[p]; });
}

std::uint32_t LinkGraph::add_node(std::string id) {
    if (const auto p = find(id); p != kNone) return p;
    const auto i = static_cast<std::uint32_t>(ids_.size());
    ids_.push_back(std::move(id));
    // From here on the id must be read from ids_, because the parameter has been moved from.
    if (ids_.size() * 2 > slots_.size())
        rehash_slots(slots_, slots_.empty() ? 64 : slots_.size() * 2, ids_.size(),
                     [this](std::uint32_t p) -> std::string_view { return ids_[p]; });
    else place(slots_, i, ids_[i]);
    return i;
}

void LinkGraph::add_edge(std::string_view from, std::string_view to) {
    const auto s = find(from);
    const auto t = find(to);
    // An edge with an unknown end is dropped silently, so both nodes must be added beforehand.
    if (s != kNone && t != kNone) edges_.push_back(LinkEdge{s, t});
}

std::vector<std::string> LinkGraph::take_ids() && {
    slots_.clear();
    return std::move(ids_);
}

}  // namespace code_analyzer::graph

namespace code_analyzer::cluster {

using graph::CodeGraph;

namespace {

// Node indices are positions: nodes are numbered in insertion order. The
// edges are any list of (source, target) positions.
template <class Edges>
std::vector<std::uint32_t> labels_of(std::size_t n, const Edges& edges) {
    std::vector<std::uint32_t> label(n);
    // Each node starts alone under its own position, so labels stay in the range 0 to n - 1 and
    // can index the arrays below.
    for (std::size_t p = 0; p < n; ++p) label[p] = static_cast<std::uint32_t>(p);
    if (n == 0) return label;

    std::vector<double> degree(n, 0.0);
    // Incident edges of each node in edge order (a self-loop once), all in
    // one list: node p's are incident[first[p], first[p + 1]).
    std::vector<std::uint32_t> first(n + 1, 0);
    for (const auto& e : edges) {
        // A self-loop adds 2 to its node's degree, so the degrees sum to twice the number of
        // edges.
        degree[e.source] += 1;
        degree[e.target] += 1;
        ++first[e.source + 1];
        if (e.target != e.source) ++first[e.target + 1];
    }
    // Turns counts into start offsets. For edges 0-1 and 1-2 over three nodes, first goes from
    // 0,1,2,1 to 0,1,3,4, so node 1 owns entries 1 and 2.
    for (std::size_t p = 0; p < n; ++p) first[p + 1] += first[p];
    std::vector<std::uint32_t> incident(first[n]);
    {
        // Write cursors are a copy, because first must keep the start offsets for incident_of.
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
    // Adds or removes one edge under the labels its ends have at the time of the call. An edge
    // inside one label touches it once, not twice.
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
    // Stops after a pass without a move, or after 100 passes in case labels keep changing.
    for (int pass = 0; changed && pass < 100; ++pass) {
        changed = false;
        // Labels change in place, so later nodes in the same pass already see earlier moves. The
        // result thus depends on node and edge order, but is the same for the same input.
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
            // Marks must not outlive the node: in the next pass p would meet its own old marks and
            // skip those labels.
            for (auto l : candidates) mark[l] = UINT32_MAX;
            if (candidates.empty()) continue;
            const double k = degree[p];
            auto best = own;
            double best_gain = 0.0;
            for (auto c : candidates) {
                const double gain = m2 > 0 ? (static_cast<double>(internal[c]) -
                                              static_cast<double>(touching[c]) * k / m2) / m2
                                           : 0.0;
                // Strictly greater: a node stays where it is unless the gain is above zero, and
                // among equal gains the label met first in edge order wins.
                if (gain > best_gain) {
                    best_gain = gain;
                    best = c;
                }
            }
            if (best != own) {
                // The node's edges are taken out under the old label and put back under the new
                // one. Changing the label first would subtract them from counts they were never
                // added to.
                for (auto e : incident_of(p)) account(e, -1);
                label[p] = best;
                for (auto e : incident_of(p)) account(e, 1);
                changed = true;
            }
        }
    }
    return label;
}

}  // namespace

// Returns one label per node position. The labels have gaps and are not the cluster ids that
// detect_communities assigns.
std::vector<std::uint32_t> community_labels(const CodeGraph& g) { return labels_of(g.nodes().size(), g.edges()); }

double cohesion(const CodeGraph& g, const std::vector<std::uint32_t>& members) {
    const std::size_t s = members.size();
    if (s < 2) return 1.0;
    std::vector<bool> in(g.nodes().size(), false);
    for (auto m : members) in[m] = true;
    std::uint64_t count = 0;
    for (const auto& e : g.edges())
        if (in[e.source] && in[e.target]) ++count;
    // Relates the edges inside the set to its ordered pairs: 3 members have 6 pairs, so 3 edges
    // give 0.5. Below two members there are no pairs, hence the early 1.0.
    return static_cast<double>(count) / static_cast<double>(static_cast<std::uint64_t>(s) * (s - 1));
}

namespace {

// The clusters of `n` nodes joined by `edges`; `take_id(p)` is node p's id,
// asked once per node, after the ids are the only part of the graph left to
// read.
template <class Edges, class TakeIds, class TakeId>
std::vector<Cluster> communities(std::size_t n, const Edges& edges, TakeIds take_ids, TakeId take_id) {
    if (n == 0) return {};
    const auto label = labels_of(n, edges);
    // Groups in label order, members in node order: the nodes sorted by
    // label with a counting sort (labels are node positions), in flat lists
    // rather than a list and a map entry per group (a large tree has a
    // hundred thousand groups, most of one member).
    std::vector<std::uint32_t> first(n + 1, 0);
    for (std::uint32_t p = 0; p < n; ++p) ++first[label[p] + 1];
    std::size_t group_count = 0;
    // The test must come before the addition, while first[l + 1] is still the size of group l and
    // not yet an end offset.
    for (std::size_t l = 0; l < n; ++l) {
        if (first[l + 1]) ++group_count;
        first[l + 1] += first[l];
    }
    std::vector<std::uint32_t> by_label(n);
    {
        // Labels 2,0,2 give offsets 0,1,1,3 and the order 1,0,2: node 1 under label 0, then nodes
        // 0 and 2 under label 2.
        std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
        for (std::uint32_t p = 0; p < n; ++p) by_label[fill[label[p]]++] = p;
    }
    // One pass over the edges counts for all groups at once; calling cohesion() for each group
    // would read the whole edge list every time.
    std::vector<std::uint64_t> internal(n, 0);
    for (const auto& e : edges)
        if (label[e.source] == label[e.target]) ++internal[label[e.source]];
    // Called after the last read of edges and before the first take_id, which may depend on what
    // it moved out.
    take_ids();
    std::vector<Cluster> out;
    out.reserve(group_count);
    for (std::uint32_t l = 0; l < n; ++l) {
        const std::size_t s = first[l + 1] - first[l];
        if (s == 0) continue;
        Cluster c;
        c.id = l;
        c.cohesion = s < 2 ? 1.0 : static_cast<double>(internal[l]) / static_cast<double>(static_cast<std::uint64_t>(s) * (s - 1));
        c.members.reserve(s);
        for (std::size_t k = first[l]; k < first[l + 1]; ++k) {
            const std::uint32_t m = by_label[k];
            // Each position occurs once in by_label, so a take_id that moves the id out is not
            // asked for it twice.
            c.members.push_back(take_id(m));
        }
        out.push_back(std::move(c));
    }
    // Larger clusters first, then higher cohesion. Remaining ties keep label order because the
    // sort is stable.
    std::stable_sort(out.begin(), out.end(), [](const Cluster& a, const Cluster& b) {
        if (a.members.size() != b.members.size()) return a.members.size() > b.members.size();
        return a.cohesion > b.cohesion;
    });
    // Replaces the label stored as a provisional id by the rank, so the first and largest cluster
    // is 0.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].id = i;
    return out;
}

}  // namespace

std::vector<Cluster> detect_communities(const CodeGraph& g, double) {
    return communities(g.nodes().size(), g.edges(), [] {}, [&g](std::uint32_t p) { return g.nodes()[p].id; });
}

// The node ids move into the members instead of being copied.
std::vector<Cluster> detect_communities(CodeGraph&& g, double) {
    std::vector<graph::CodeGraphNode> taken;
    // The node count is passed by value and so survives the move; the edges are passed by
    // reference and stay in g.
    return communities(
        g.nodes().size(), g.edges(), [&] { taken = std::move(g).take_nodes(); },
        [&taken](std::uint32_t p) { return std::move(taken[p].id); });
}

std::vector<Cluster> detect_communities(graph::LinkGraph&& g, double) {
    std::vector<std::string> taken;
    return communities(
        g.ids().size(), g.edges(), [&] { taken = std::move(g).take_ids(); },
        [&taken](std::uint32_t p) { return std::move(taken[p]); });
}

}  // namespace code_analyzer::cluster
