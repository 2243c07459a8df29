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

struct CodeGraphEdge {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    std::string from;
    std::string to;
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

    bool contains(const std::string& id) const { return index_.contains(id); }
    const std::vector<CodeGraphNode>& nodes() const { return nodes_; }
    const std::vector<CodeGraphEdge>& edges() const { return edges_; }

private:
    std::vector<CodeGraphNode> nodes_;
    std::vector<CodeGraphEdge> edges_;
    std::unordered_map<std::string, std::uint32_t> index_;
};

}  // namespace code_analyzer::graph

namespace code_analyzer::cluster {

// Communities by local moving on modularity gain: every node starts alone,
// passes (at most 100) move nodes to the neighbouring community of highest
// positive gain. Clusters come sorted by size then cohesion (ties keep label
// order), numbered by position; members are node ids in node order.
std::vector<Cluster> detect_communities(const graph::CodeGraph& graph, double resolution = 0.3);

// Edges with both ends among the members over n(n-1); 1.0 for n < 2.
double cohesion(const graph::CodeGraph& graph, const std::vector<std::uint32_t>& members);

// The final labels of the local moving, one per node (exposed for tests).
std::vector<std::uint32_t> community_labels(const graph::CodeGraph& graph);

}  // namespace code_analyzer::cluster
