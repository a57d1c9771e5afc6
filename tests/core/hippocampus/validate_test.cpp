/*
 * Checks validate_edge's five structural tests and grade_for on small graphs built from the
 * fixture's numbered nodes and link edges. Each test finds the edge under test by its forward
 * position, runs validate_edge, and reads one StructuralTest through the Test index. Most cases
 * are tables looped under SCOPED_TRACE, and result, score and detail text are all compared
 * exactly.
 */
#include "core/hippocampus/validate.hpp"

#include <gtest/gtest.h>

#include "tests/core/hippocampus/graph_fixture.hpp"

namespace tarnwick::hippocampus {
namespace {

using testing::link;
using testing::numbered;

enum Test { kConfounder = 0, kCorroboration, kPlacebo, kBackdoor, kTemporal };

// The forward position of the first edge from -> to.
uint32_t position_of(const Graph& g, uint32_t from, uint32_t to) {
  // Edges leaving `from` sit at positions row_ptr[from] up to row_ptr[from + 1] - 1; when parallel
  // edges exist, the first one pointing at `to` is returned.
  for (uint32_t p = g.row_ptr[from]; p < g.row_ptr[from + 1]; ++p) {
    if (g.col_idx[p] == to) return p;
  }
  ADD_FAILURE() << "no edge " << from << " -> " << to;
  return 0;
}

// n0 -> n1 plus `shared` nodes linked to both ends and `only` nodes linked to one end.
Graph overlap_graph(size_t shared, size_t only) {
  const size_t n = 2 + shared + only;
  std::vector<EdgeRecord> edges = {link(0, 1)};
  for (size_t i = 0; i < shared; ++i) {
    edges.push_back(link(0, 2 + i));
    edges.push_back(link(1, 2 + i));
  }
  // i % 2 alternates the one-sided nodes between the ends, so only = 17 gives n0 nine of them and
  // n1 eight.
  for (size_t i = 0; i < only; ++i) edges.push_back(link(i % 2, 2 + shared + i));
  return build_graph(numbered(n), edges);
}

TEST(ValidateEdgeTest, ConfounderThresholds) {
  struct Case {
    const char* name;
    size_t shared, only;
    TestResult result;
    float score;
    const char* detail;
  };
  // The exact cases sit on the thresholds. Counting neighbors other than the two endpoints, shared
  // = 3 and only = 17 give n0 3 + 9 and n1 3 + 8, a union of 20 and J = 3/20 = 0.15, judged
  // robust. only = 97 gives 3/100 = 0.03, still only moderate. With no shared node, J = 0 and the
  // edge is refuted.
  const Case cases[] = {
      {"sparse", 1, 2, TestResult::kInconclusive, 0.5f,
       "Only 3 shared neighbors \u2014 too sparse to judge overlap"},
      {"exactly 0.15", 3, 17, TestResult::kRobust, 0.15f,
       "High neighbor overlap (J=0.150): shared context"},
      {"exactly 0.03", 3, 97, TestResult::kInconclusive, 0.03f, "Moderate overlap (J=0.030)"},
      {"none", 0, 6, TestResult::kRefuted, 0.0f, "No neighbor overlap (J=0.000): likely spurious"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = overlap_graph(c.shared, c.only);
    const StructuralTest t = validate_edge(g, position_of(g, 0, 1)).tests[kConfounder];
    EXPECT_EQ(t.name, "confounder");
    EXPECT_EQ(t.result, c.result);
    EXPECT_FLOAT_EQ(t.score, c.score);
    EXPECT_EQ(t.detail, c.detail);
  }
}

TEST(ValidateEdgeTest, CorroborationAndBackdoor) {
  // Two-edge detours via n2 and n3, a second direct edge, and a five-edge detour that is too
  // long to count.
  Graph g = build_graph(numbered(9), {link(0, 1), link(0, 2), link(2, 1), link(0, 3), link(3, 1),
                                      link(0, 1, EdgeKind::kCoOccurrence), link(0, 4), link(4, 5),
                                      link(5, 6), link(6, 7), link(7, 1)});
  // The score counts the alternatives: the detours through n2 and n3 and the parallel
  // co-occurrence edge make 3, while the path through n4 to n7 is not counted.
  EdgeVerdict v = validate_edge(g, position_of(g, 0, 1));
  EXPECT_EQ(v.tests[kCorroboration].result, TestResult::kRobust);
  EXPECT_EQ(v.tests[kCorroboration].score, 3.0f);
  EXPECT_EQ(v.tests[kCorroboration].detail, "3 alternative paths found");
  EXPECT_EQ(v.tests[kBackdoor].result, TestResult::kRefuted);

  // A lone edge has neither a detour nor a backdoor; a common cause opens one; an inactive
  // parallel edge does not count.
  Graph lone = build_graph(numbered(3), {link(0, 1), link(0, 1, EdgeKind::kCaused, 1.0f, false)});
  // Position 0 is the first edge out of n0, because n0's row starts the layout.
  v = validate_edge(lone, 0);
  EXPECT_EQ(v.tests[kCorroboration].result, TestResult::kInconclusive);
  EXPECT_EQ(v.tests[kCorroboration].detail,
            "No alternative path \u2014 direct edge not structurally corroborated");
  EXPECT_EQ(v.tests[kBackdoor].result, TestResult::kRobust);
  EXPECT_EQ(v.tests[kBackdoor].score, 0.0f);
  EXPECT_EQ(v.tests[kBackdoor].detail, "No backdoor path: edge is structurally necessary");

  Graph confounded = build_graph(numbered(3), {link(0, 1), link(2, 0), link(2, 1)});
  v = validate_edge(confounded, position_of(confounded, 0, 1));
  EXPECT_EQ(v.tests[kBackdoor].result, TestResult::kRefuted);
  EXPECT_EQ(v.tests[kBackdoor].detail,
            "Backdoor path exists: association likely confounded, not causal");

  // The self-loop is n0's only edge, so it sits at position 0, and the backdoor test refutes it.
  Graph self = build_graph(numbered(1), {link(0, 0)});
  EXPECT_EQ(validate_edge(self, 0).tests[kBackdoor].result, TestResult::kRefuted);
}

TEST(ValidateEdgeTest, PlaceboSpecificity) {
  // X = n0 (two active out edges), Y = n1; n2..n5 have one edge each to the sink n6 or to Y.
  auto graph_with = [](size_t to_y, bool tested_active) {
    // The tested edge is listed first; passing false builds it inactive, so X no longer reaches Y.
    std::vector<EdgeRecord> edges = {link(0, 1, EdgeKind::kCaused, 1.0f, tested_active), link(0, 6),
                                     link(0, 6, EdgeKind::kEnabled)};
    // The first to_y of n2..n5 point at Y and the rest at the sink n6, so to_y sets how many of
    // the four placebo nodes reach Y.
    for (size_t i = 2; i <= 5; ++i) edges.push_back(link(i, i - 2 < to_y ? 1 : 6));
    return build_graph(numbered(7), edges);
  };
  struct Case {
    const char* name;
    size_t to_y;
    bool active;
    TestResult result;
    float score;
    const char* detail;
  };
  // The expected scores fit X's reach divided by the share of placebo nodes reaching Y plus 0.1:
  // 1/(0 + 0.1) = 10, 1/(2/4 + 0.1) = 1/0.6 shown as 1.7x, and 1/(4/4 + 0.1) = 1/1.1. A share of
  // 100% is inconclusive whatever the score, and an unreached Y scores 0.
  const Case cases[] = {
      {"specific", 0, true, TestResult::kRobust, 10.0f,
       "Specificity 10.0x: X reaches Y but random nodes rarely do"},
      {"ubiquitous", 4, true, TestResult::kInconclusive, 1.0f / 1.1f,
       "Y is ubiquitously reachable (100% of random nodes) \u2014 specificity uninformative"},
      {"moderate", 2, true, TestResult::kInconclusive, 1.0f / 0.6f, "Specificity 1.7x: moderate"},
      {"unreached", 0, false, TestResult::kRefuted, 0.0f,
       "Specificity 0.0x: random nodes reach Y just as easily"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = graph_with(c.to_y, c.active);
    const StructuralTest t = validate_edge(g, 0).tests[kPlacebo];
    EXPECT_EQ(t.result, c.result);
    EXPECT_FLOAT_EQ(t.score, c.score);
    EXPECT_EQ(t.detail, c.detail);
  }

  // Only two comparable nodes: n2 and n3 have one edge, n4 has five (too many for d(X) = 1).
  Graph few = build_graph(numbered(6), {link(0, 1), link(2, 5), link(3, 5), link(4, 0), link(4, 1),
                                        link(4, 2), link(4, 3), link(4, 5)});
  EXPECT_EQ(validate_edge(few, 0).tests[kPlacebo].detail, "Only 2 placebo samples");
}

TEST(ValidateEdgeTest, TemporalOrder) {
  auto nodes = numbered(4);
  // created_at 0 counts as no timestamp, which the last case expects with the score -1000.
  nodes[3].created_at = 0;
  nodes[2].created_at = nodes[0].created_at;
  Graph g = build_graph(nodes, {link(0, 1), link(1, 0), link(0, 2), link(0, 3)});
  struct Case {
    uint32_t from, to;
    TestResult result;
    float score;
    const char* detail;
  };
  // Scores are 1 when the cause comes first, -1 when the order is reversed, 0 for equal times and
  // -1000 when a timestamp is missing; the numbered nodes' times 1000 and 1001 appear in the
  // details.
  const Case cases[] = {
      {0, 1, TestResult::kRobust, 1.0f, "Cause precedes effect (t_cause=1000 < t_effect=1001)"},
      {1, 0, TestResult::kRefuted, -1.0f,
       "Effect precedes cause (t_cause=1001 > t_effect=1000): temporally impossible"},
      {0, 2, TestResult::kInconclusive, 0.0f,
       "Simultaneous timestamps (t=1000): temporal order unresolvable"},
      {0, 3, TestResult::kInconclusive, -1000.0f, "No temporal data on one or both endpoints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    const StructuralTest t = validate_edge(g, position_of(g, c.from, c.to)).tests[kTemporal];
    EXPECT_EQ(t.result, c.result);
    EXPECT_EQ(t.score, c.score);
    EXPECT_EQ(t.detail, c.detail);
  }
}

TEST(ValidateEdgeTest, Grades) {
  // With a second argument of 0, a first of 5 gives A, 4 gives B, and 3 or 0 gives C. A second
  // argument of 1 caps the grade at D even with a first of 4, and 2 or more give F.
  EXPECT_EQ(grade_for(5, 0), 'A');
  EXPECT_EQ(grade_for(4, 0), 'B');
  EXPECT_EQ(grade_for(3, 0), 'C');
  EXPECT_EQ(grade_for(0, 0), 'C');
  EXPECT_EQ(grade_for(2, 1), 'D');
  EXPECT_EQ(grade_for(4, 1), 'D');
  EXPECT_EQ(grade_for(3, 2), 'F');
  EXPECT_EQ(grade_for(0, 4), 'F');

  // A lone edge between timed chunks: sparse (?), no detour (?), two placebo samples (?),
  // no backdoor (robust), cause first (robust): grade C with the five tests in order.
  Graph g = build_graph(numbered(4), {link(0, 1), link(2, 3), link(3, 2)});
  const EdgeVerdict v = validate_edge(g, 0);
  ASSERT_EQ(v.tests.size(), 5u);
  const char* names[] = {"confounder", "corroboration", "placebo", "backdoor", "temporal"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v.tests[i].name, names[i]);
  EXPECT_EQ(v.grade, 'C');
}

}  // namespace
}  // namespace tarnwick::hippocampus
