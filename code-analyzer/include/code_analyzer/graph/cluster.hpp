#pragma once
// The call graph of one analysis and its communities.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "code_analyzer/analyzer/model.hpp"

namespace code_analyzer::graph {

struct CodeGraphNode {
    std::string id;
    std::string name;
    std::string kind;
    std::string file;
    std::optional<std::uint64_t> line;
};

// The ends are node positions; their ids are the nodes' own (a large graph
// would hold every id three times over otherwise).
struct CodeGraphEdge {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    std::string kind;
};

class CodeGraph {
public:
    // The node of `id`: the existing one unchanged, else a new node.
    std::uint32_t add_node(const std::string& id, std::string name, std::string kind, std::string file,
                           std::optional<std::uint64_t> line);
    // The node of `id`, made as a placeholder (kind "unknown") when missing.
    std::uint32_t node_for_id(const std::string& id);
    std::uint32_t add_edge(const std::string& from, const std::string& to, std::string kind);

    // Room for this many nodes and edges, so a graph of known size is not
    // grown by doubling (which holds the old and the new lists at once).
    void reserve(std::size_t nodes, std::size_t edges);

    bool contains(std::string_view id) const { return find(id) != kNone; }
    const std::vector<CodeGraphNode>& nodes() const { return nodes_; }
    const std::vector<CodeGraphEdge>& edges() const { return edges_; }
    // The nodes moved out; the graph is left without them.
    std::vector<CodeGraphNode> take_nodes() &&;

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    // The position of the node of `id`, or kNone.
    std::uint32_t find(std::string_view id) const;
    void grow();
    void rehash(std::size_t slots);

    std::vector<CodeGraphNode> nodes_;
    std::vector<CodeGraphEdge> edges_;
    // Open addressing over node positions, keyed by the nodes' own ids: no
    // second copy of every id. Size a power of two, at most half full.
    std::vector<std::uint32_t> slots_;
};

// The call graph as the clusters read it: the node ids, in the order they
// were added, and the ends of each edge; none of the names, kinds, files and
// lines a CodeGraph keeps beside each node (on a large tree, a fifth of the
// analysis while the clusters are found).
struct LinkEdge {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
};

class LinkGraph {
public:
    // The node of `id`: the existing one, else a new node.
    std::uint32_t add_node(std::string id);
    // An edge between two nodes added before; nothing when either is missing.
    void add_edge(std::string_view from, std::string_view to);
    void reserve(std::size_t nodes, std::size_t edges);

    bool contains(std::string_view id) const { return find(id) != kNone; }
    const std::vector<std::string>& ids() const { return ids_; }
    const std::vector<LinkEdge>& edges() const { return edges_; }
    // The ids moved out; the graph is left without them.
    std::vector<std::string> take_ids() &&;

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::uint32_t find(std::string_view id) const;

    std::vector<std::string> ids_;
    std::vector<LinkEdge> edges_;
    std::vector<std::uint32_t> slots_;
};

}  // namespace code_analyzer::graph

namespace code_analyzer::cluster {

// Communities by local moving on modularity gain: every node starts alone,
// passes (at most 100) move nodes to the neighbouring community of highest
// positive gain. Clusters come sorted by size then cohesion (ties keep label
// order), numbered by position; members are node ids in node order.
std::vector<Cluster> detect_communities(const graph::CodeGraph& graph, double resolution = 0.3);
// The same from a graph the caller throws away: its node ids move into the
// members instead of being copied.
std::vector<Cluster> detect_communities(graph::CodeGraph&& graph, double resolution = 0.3);
// The same clusters from the ids and edges alone (the ids move into them).
std::vector<Cluster> detect_communities(graph::LinkGraph&& graph, double resolution = 0.3);

// Edges with both ends among the members over n(n-1); 1.0 for n < 2.
double cohesion(const graph::CodeGraph& graph, const std::vector<std::uint32_t>& members);

// The final labels of the local moving, one per node (exposed for tests).
std::vector<std::uint32_t> community_labels(const graph::CodeGraph& graph);

}  // namespace code_analyzer::cluster
