// Community detection against a direct transcription of the local-moving
// rule (full edge scans per node and per candidate) on random graphs.
#include <gtest/gtest.h>

#include <random>

#include "code_analyzer/graph/cluster.hpp"

namespace code_analyzer::cluster {
namespace cluster_test {

using graph::CodeGraph;

// Every node starts with its own index as its label, then moves to the neighbouring label with the
// highest positive gain until a pass changes nothing. Counts are taken afresh from the edge list
// at each step, which is slow but leaves no running totals that could go stale.
std::vector<std::uint32_t> transcription(const CodeGraph& g) {
    const std::size_t n = g.nodes().size();
    std::vector<std::uint32_t> label(n);
    for (std::size_t p = 0; p < n; ++p) label[p] = static_cast<std::uint32_t>(p);
    if (n == 0) return label;
    std::vector<double> degree(n, 0.0);
    std::size_t count = 0;
    for (const auto& e : g.edges()) {
        // Direction is ignored, and an edge from a node to itself adds 2 to its degree. The
        // degrees therefore sum to m2, twice the edge count.
        degree[e.source] += 1;
        degree[e.target] += 1;
        ++count;
    }
    const double m2 = static_cast<double>(count) * 2;
    bool changed = true;
    int passes = 0;
    // The limit of 100 passes ends the loop even if labels keep changing.
    while (changed && passes < 100) {
        ++passes;
        changed = false;
        for (std::uint32_t p = 0; p < n; ++p) {
            const auto own = label[p];
            std::vector<std::uint32_t> cands;
            for (const auto& e : g.edges()) {
                std::uint32_t l;
                if (e.source == p) l = label[e.target];
                else if (e.target == p) l = label[e.source];
                else continue;
                // Candidates stand in the order in which the edge list first shows them, which
                // matters for ties below.
                if (l == own || std::find(cands.begin(), cands.end(), l) != cands.end()) continue;
                cands.push_back(l);
            }
            if (cands.empty()) continue;
            const double k = degree[p];
            auto best = own;
            double best_gain = 0.0;
            for (auto c : cands) {
                double internal = 0, touching = 0;
                for (const auto& e : g.edges()) {
                    const bool a = label[e.source] == c, b = label[e.target] == c;
                    if (a && b) internal += 1;
                    if (a || b) touching += 1;
                }
                // For edges g->f and f->f, m2 is 4 and g has degree 1. Moving g to f's label finds
                // 1 internal edge and 2 touching ones, so the gain is (1 - 2 * 1 / 4) / 4 = 0.125.
                const double gain = m2 > 0 ? (internal - touching * k / m2) / m2 : 0.0;
                // The strict comparison keeps a node where it is at zero gain and lets the
                // earliest candidate win a tie.
                if (gain > best_gain) {
                    best_gain = gain;
                    best = c;
                }
            }
            if (best != own) {
                // The new label counts at once for the nodes that follow in the same pass, so
                // visiting order is part of the rule.
                label[p] = best;
                changed = true;
            }
        }
    }
    return label;
}

// Needs at least one node, or the range of pick would be empty. Both ends are drawn independently,
// so self-calls and repeated pairs come up as well.
CodeGraph random_graph(std::mt19937& rng, int nodes, int edges) {
    CodeGraph g;
    for (int i = 0; i < nodes; ++i) g.add_node("f.c:n" + std::to_string(i), "n" + std::to_string(i), "function", "f.c", 1);
    std::uniform_int_distribution<int> pick(0, nodes - 1);
    for (int i = 0; i < edges; ++i) g.add_edge("f.c:n" + std::to_string(pick(rng)), "f.c:n" + std::to_string(pick(rng)), "direct");
    return g;
}

TEST(Communities, SameLabelsAsTheDirectRuleOnRandomGraphs) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 300; ++round) {
        const int n = 1 + static_cast<int>(rng() % 40);
        // Between 0 and 3 * n edges, so the rounds run from graphs without edges to ones averaging
        // three per node.
        const int m = static_cast<int>(rng() % (3 * n + 1));
        const auto g = random_graph(rng, n, m);
        // Compares the label numbers themselves, not just the grouping, so tie-breaking and
        // visiting order have to agree too.
        ASSERT_EQ(community_labels(g), transcription(g)) << "round " << round << " n=" << n << " m=" << m;
    }
}

TEST(Communities, PartsEdgeCases) {
    EXPECT_TRUE(detect_communities(CodeGraph{}).empty());

    CodeGraph lone;
    for (auto id : {"a:x", "a:y", "a:z"}) lone.add_node(id, id, "function", "a", 1);
    // Without edges no node has a neighbour to join, so each stays a cluster of its own.
    auto c = detect_communities(lone);
    ASSERT_EQ(c.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c[i].id, i);
        EXPECT_EQ(c[i].cohesion, 1.0);
    }
    // Equal clusters keep label order.
    EXPECT_EQ(c[0].members, (std::vector<std::string>{"a:x"}));
    EXPECT_EQ(c[2].members, (std::vector<std::string>{"a:z"}));

    CodeGraph pair;
    pair.add_node("a:f", "f", "function", "a", 1);
    pair.add_node("a:g", "g", "function", "a", 2);
    pair.add_edge("a:g", "a:f", "direct");
    // One edge alone does not join its ends: m2 is 2, both degrees are 1, and either move gains (0
    // - 1 * 1 / 2) / 2 = -0.25.
    EXPECT_EQ(detect_communities(pair).size(), 2u);
    pair.add_edge("a:f", "a:f", "direct");  // f calls itself and attracts g
    auto joined = detect_communities(pair);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].members, (std::vector<std::string>{"a:f", "a:g"}));
    EXPECT_EQ(joined[0].cohesion, 1.0);
}

TEST(Communities, CohesionAndPlaceholders) {
    CodeGraph g;
    // No node is added beforehand, so these calls create the ends as placeholders, numbered in
    // order of first mention: a, b, c.
    g.add_edge("x.c:a", "x.c:b", "direct");
    g.add_edge("x.c:b", "x.c:c", "direct");
    g.add_edge("x.c:c", "x.c:a", "direct");
    // A cycle of three has 3 edges over 3 * 2 = 6 ordered pairs, which agrees with 0.5.
    EXPECT_EQ(cohesion(g, {0, 1, 2}), 0.5);
    EXPECT_EQ(g.nodes()[0].kind, "unknown");
    EXPECT_EQ(g.nodes()[0].file, "x.c");
    EXPECT_EQ(g.nodes()[0].name, "a");
    CodeGraph h;
    const auto first = h.add_node("k", "first", "function", "f", 1);
    // Adding an id again must return the existing index and leave the first node's details as they
    // were.
    EXPECT_EQ(h.add_node("k", "second", "class", "g", 2), first);
    EXPECT_EQ(h.nodes()[0].name, "first");
    // `k` is node 0, so the source of this edge becomes node 1 and its target node 2. `main` has
    // no colon, and the whole id is expected as its file.
    h.add_edge("src/a.rs::run", "main", "direct");
    EXPECT_EQ(h.nodes()[1].name, "");
    EXPECT_EQ(h.nodes()[2].file, "main");
}

// The graph of ids and edge ends alone gives the clusters of the whole
// graph: the same nodes (a repeated id is one node), the same edges (one to
// a missing id is none), the same members, cohesions and order.
TEST(Communities, GraphOfIdsAloneGivesTheSameClusters) {
    std::mt19937 rng(20261215);
    for (int round = 0; round < 200; ++round) {
        const int n = 1 + static_cast<int>(rng() % 40);
        const int m = static_cast<int>(rng() % (3 * n + 1));
        CodeGraph whole;
        graph::LinkGraph links;
        std::uniform_int_distribution<int> pick(0, n - 1);
        for (int i = 0; i < n; ++i) {
            // Ids repeat: the first node of an id stays, as in the analysis.
            const std::string id = "f.c:n" + std::to_string(pick(rng));
            // Both graphs must give an id the same index, on its first use and on a repeat.
            EXPECT_EQ(links.add_node(id), whole.add_node(id, "n", "function", "f.c", 1));
        }
        links.reserve(2 * n, m);  // a later reserve keeps every node found
        for (int i = 0; i < m; ++i) {
            const std::string from = "f.c:n" + std::to_string(pick(rng)), to = "f.c:n" + std::to_string(pick(rng));
            // CodeGraph::add_edge would create placeholders for unknown ends, so the check comes
            // first here. Drawing ids with repeats leaves some unused, so such edges do occur, and
            // links receives them unchecked.
            if (whole.contains(from) && whole.contains(to)) whole.add_edge(from, to, "direct");
            links.add_edge(from, to);
        }
        // Sizes are compared before links is moved into detect_communities below, after which it
        // must not be read.
        ASSERT_EQ(links.ids().size(), whole.nodes().size());
        ASSERT_EQ(links.edges().size(), whole.edges().size());
        const auto expected = detect_communities(whole);
        ASSERT_EQ(detect_communities(std::move(links)), expected) << "round " << round;
    }
    EXPECT_TRUE(detect_communities(graph::LinkGraph{}).empty());
}

}  // namespace cluster_test
}  // namespace code_analyzer::cluster
