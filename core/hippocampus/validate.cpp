/*
 * Runs five structural tests on one forward edge x -> y and folds their outcomes into a letter
 * grade. The tests read the forward rows (row_ptr, col_idx, edge_active) and the reverse rows, and
 * keep no state between calls. Corroboration and backdoor ignore the tested position itself, so
 * the edge cannot vouch for itself. validate_edge runs the tests in a fixed order, counts robust
 * and refuted results, and grade_for maps those two counts to 'A' through 'F'.
 */
#include "core/hippocampus/validate.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <unordered_map>

#include "core/util/numfmt.hpp"

namespace tarnwick::hippocampus {
namespace {

// Below 4 distinct neighbours in the union, the Jaccard ratio is too noisy to judge.
constexpr size_t kMinUnion = 4;
constexpr float kSparseScore = 0.5f;
constexpr float kSharedContext = 0.15f;
constexpr float kNoOverlap = 0.03f;
constexpr uint32_t kPathDepth = 4;
constexpr uint32_t kReachRadius = 3;
// The placebo test stops after 5 comparable nodes and needs at least 3 (kPlaceboMin) to judge.
constexpr size_t kPlaceboLimit = 5;
constexpr size_t kPlaceboMin = 3;
// Keeps the specificity finite: a placebo rate of 0 gives 1 / 0.1 = 10.
constexpr float kSmoothing = 0.1f;
constexpr float kUbiquity = 0.8f;

uint32_t active_out_degree(const Graph& g, uint32_t node) {
  uint32_t d = 0;
  // edge_active is 0 or 1, so the sum is the count of active positions.
  for (uint32_t p = g.row_ptr[node]; p < g.row_ptr[node + 1]; ++p) d += g.edge_active[p];
  return d;
}

// The neighbour sets include inactive entries and leave out x and y themselves. Example: a =
// {1,2,3} and b = {2,3,4} give shared 2 and union 4, so J = 0.5, which is robust.
StructuralTest confounder(const Graph& g, uint32_t x, uint32_t y) {
  std::unordered_set<uint32_t> a, b;
  for (uint32_t v : neighbors(g, x)) {
    if (v != y) a.insert(v);
  }
  for (uint32_t v : neighbors(g, y)) {
    if (v != x) b.insert(v);
  }
  size_t shared = 0;
  for (uint32_t v : a) shared += b.count(v);
  // The union size comes from inclusion-exclusion, since the sets hold no repeats.
  const size_t uni = a.size() + b.size() - shared;
  if (uni < kMinUnion) {
    return {"confounder", TestResult::kInconclusive, kSparseScore,
            fmt::format("Only {} shared neighbors \u2014 too sparse to judge overlap", uni)};
  }
  const float j = static_cast<float>(shared) / static_cast<float>(uni);
  const std::string js = numfmt::fixed(j, 3);
  if (j >= kSharedContext) {
    return {"confounder", TestResult::kRobust, j,
            fmt::format("High neighbor overlap (J={}): shared context", js)};
  }
  if (j < kNoOverlap) {
    return {"confounder", TestResult::kRefuted, j,
            fmt::format("No neighbor overlap (J={}): likely spurious", js)};
  }
  return {"confounder", TestResult::kInconclusive, j, fmt::format("Moderate overlap (J={})", js)};
}

StructuralTest corroboration(const Graph& g, uint32_t x, uint32_t y, uint32_t p) {
  uint32_t n = 0;
  // x starts as visited so no counted path passes back through it. A parallel active x -> y
  // position other than p counts as one path.
  std::unordered_set<uint32_t> visited{x};
  count_alternative_paths(g, x, y, p, kPathDepth, visited, n);
  if (n > 0) {
    return {"corroboration", TestResult::kRobust, static_cast<float>(n),
            fmt::format("{} alternative paths found", n)};
  }
  return {"corroboration", TestResult::kInconclusive, 0.0f,
          "No alternative path \u2014 direct edge not structurally corroborated"};
}

StructuralTest placebo(const Graph& g, uint32_t x, uint32_t y) {
  const bool reaches = reachable_within(g, x, y);
  const auto dx = static_cast<float>(active_out_degree(g, x));
  // Nodes count as comparable when their active out-degree is within 0.5*dx + 1 of x's: for dx = 4
  // the tolerance is 3, so degrees 1 to 7 qualify.
  const float tolerance = 0.5f * dx + 1.0f;
  // Samples at a stride of node_count / 20 (100 nodes give 5; under 40 nodes give 1), taking the
  // first 5 comparable nodes met.
  const size_t stride = std::max<size_t>(g.node_count / 20, 1);
  size_t samples = 0;
  size_t hits = 0;
  for (size_t c = 0; c < g.node_count && samples < kPlaceboLimit; c += stride) {
    const auto node = static_cast<uint32_t>(c);
    if (node == x || node == y) continue;
    const uint32_t d = active_out_degree(g, node);
    if (d == 0 || std::fabs(static_cast<float>(d) - dx) > tolerance) continue;
    ++samples;
    if (reachable_within(g, node, y)) ++hits;
  }
  // With no samples the rate is 1, but the sample-count branch below still returns inconclusive.
  const float rate = samples == 0 ? 1.0f : static_cast<float>(hits) / static_cast<float>(samples);
  const float spec = reaches ? 1.0f / (kSmoothing + rate) : 0.0f;
  // Ubiquity is checked first: with at least 3 samples and a rate above 0.8, the result is
  // inconclusive however x fares.
  if (samples >= kPlaceboMin && rate > kUbiquity) {
    return {"placebo", TestResult::kInconclusive, spec,
            fmt::format("Y is ubiquitously reachable ({}% of random nodes) \u2014 specificity "
                        "uninformative",
                        numfmt::fixed(rate * 100.0f, 0))};
  }
  if (samples < kPlaceboMin) {
    return {"placebo", TestResult::kInconclusive, spec,
            fmt::format("Only {} placebo samples", samples)};
  }
  const std::string ss = numfmt::fixed(spec, 1);
  // When x reaches y, a specificity of at least 2 means a rate of 0.4 or less (1 / (0.1 + 0.4) =
  // 2).
  if (spec >= 2.0f) {
    return {"placebo", TestResult::kRobust, spec,
            fmt::format("Specificity {}x: X reaches Y but random nodes rarely do", ss)};
  }
  // By now the rate is at most 0.8, so when x reaches y the specificity is at least 1 / 0.9.
  // Refuted therefore happens only when x does not reach y and the specificity is 0.
  if (spec < 1.0f) {
    return {"placebo", TestResult::kRefuted, spec,
            fmt::format("Specificity {}x: random nodes reach Y just as easily", ss)};
  }
  return {"placebo", TestResult::kInconclusive, spec, fmt::format("Specificity {}x: moderate", ss)};
}

bool backdoor_path_exists(const Graph& g, uint32_t x, uint32_t y, uint32_t p) {
  // A node trivially connects to itself.
  if (x == y) return true;
  // Ancestral set of X and Y over active edges.
  std::unordered_set<uint32_t> s;
  std::vector<uint32_t> stack{x, y};
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    // The insert check drops nodes already seen, so cycles in the parents terminate.
    if (!s.insert(n).second) continue;
    for (uint32_t parent : active_parents(g, n)) {
      if (!s.count(parent)) stack.push_back(parent);
    }
  }
  // Moral graph over S without the tested entry.
  std::unordered_map<uint32_t, std::vector<uint32_t>> m;
  auto link = [&m](uint32_t a, uint32_t b) {
    m[a].push_back(b);
    m[b].push_back(a);
  };
  for (uint32_t u : s) {
    // Gives every node of S an entry, so the lookups in the search below never meet a missing key.
    m.try_emplace(u);
    for (uint32_t q = g.row_ptr[u]; q < g.row_ptr[u + 1]; ++q) {
      // Only the tested position is left out here. The parent lists used below still see x -> y,
      // so y's other active parents become linked to x.
      if (q == p || !g.edge_active[q]) continue;
      if (s.count(g.col_idx[q])) link(u, g.col_idx[q]);
    }
  }
  for (uint32_t n : s) {
    std::vector<uint32_t> parents;
    for (uint32_t parent : active_parents(g, n)) {
      if (s.count(parent)) parents.push_back(parent);
    }
    for (size_t i = 0; i < parents.size(); ++i) {
      for (size_t j = i + 1; j < parents.size(); ++j) link(parents[i], parents[j]);
    }
  }
  // Breadth-first search over the undirected moral links, stopping at the first sight of y.
  std::unordered_set<uint32_t> seen{x};
  std::deque<uint32_t> queue{x};
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    queue.pop_front();
    for (uint32_t v : m[u]) {
      if (v == y) return true;
      if (seen.insert(v).second) queue.push_back(v);
    }
  }
  return false;
}

StructuralTest backdoor(const Graph& g, uint32_t x, uint32_t y, uint32_t p) {
  // A backdoor path refutes the edge with score 1; its absence is robust with score 0.
  if (backdoor_path_exists(g, x, y, p)) {
    return {"backdoor", TestResult::kRefuted, 1.0f,
            "Backdoor path exists: association likely confounded, not causal"};
  }
  return {"backdoor", TestResult::kRobust, 0.0f,
          "No backdoor path: edge is structurally necessary"};
}

StructuralTest temporal(const Graph& g, uint32_t x, uint32_t y) {
  const int64_t tc = g.created_at[x];
  const int64_t te = g.created_at[y];
  // The score is the effect time minus the cause time, e.g. 160 - 100 = 60. A timestamp of 0
  // counts as missing.
  const auto score = static_cast<float>(te - tc);
  if (tc == 0 || te == 0) {
    return {"temporal", TestResult::kInconclusive, score,
            "No temporal data on one or both endpoints"};
  }
  if (tc > te) {
    return {"temporal", TestResult::kRefuted, score,
            fmt::format("Effect precedes cause (t_cause={} > t_effect={}): temporally impossible",
                        tc, te)};
  }
  if (tc == te) {
    return {"temporal", TestResult::kInconclusive, score,
            fmt::format("Simultaneous timestamps (t={}): temporal order unresolvable", tc)};
  }
  return {"temporal", TestResult::kRobust, score,
          fmt::format("Cause precedes effect (t_cause={} < t_effect={})", tc, te)};
}

}  // namespace

std::string_view test_result_name(TestResult result) {
  switch (result) {
    case TestResult::kRobust:
      return "robust";
    case TestResult::kInconclusive:
      return "inconclusive";
    case TestResult::kRefuted:
      return "refuted";
  }
  // Reached only for values outside the three enumerators.
  return "inconclusive";
}

std::vector<uint32_t> neighbors(const Graph& g, uint32_t node) {
  std::vector<uint32_t> out;
  std::unordered_set<uint32_t> seen;
  for (uint32_t p = g.row_ptr[node]; p < g.row_ptr[node + 1]; ++p) {
    if (seen.insert(g.col_idx[p]).second) out.push_back(g.col_idx[p]);
  }
  for (uint32_t q = g.row_ptr_rev[node]; q < g.row_ptr_rev[node + 1]; ++q) {
    if (seen.insert(g.col_idx_rev[q]).second) out.push_back(g.col_idx_rev[q]);
  }
  return out;
}

std::vector<uint32_t> active_parents(const Graph& g, uint32_t node) {
  std::vector<uint32_t> out;
  for (uint32_t q = g.row_ptr_rev[node]; q < g.row_ptr_rev[node + 1]; ++q) {
    // edge_index_rev maps the reverse entry to its forward position, which holds the active flag.
    if (g.edge_active[g.edge_index_rev[q]]) out.push_back(g.col_idx_rev[q]);
  }
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> out_entries(const Graph& g, uint32_t node) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t p = g.row_ptr[node]; p < g.row_ptr[node + 1]; ++p)
    out.emplace_back(g.col_idx[p], p);
  return out;
}

void count_alternative_paths(const Graph& g, uint32_t from, uint32_t target, uint32_t skip,
                             uint32_t depth, std::unordered_set<uint32_t>& visited,
                             uint32_t& counter) {
  // Each level spends one edge, so depth 4 counts paths of up to 4 edges.
  if (depth == 0) return;
  for (uint32_t p = g.row_ptr[from]; p < g.row_ptr[from + 1]; ++p) {
    if (p == skip || !g.edge_active[p]) continue;
    const uint32_t c = g.col_idx[p];
    // Reaching the target ends that path; it is counted and not extended.
    if (c == target) {
      ++counter;
      continue;
    }
    if (visited.insert(c).second) {
      count_alternative_paths(g, c, target, skip, depth - 1, visited, counter);
      // Removing the node after the recursion lets other branches pass through it, so simple paths
      // are counted rather than nodes.
      visited.erase(c);
    }
  }
}

bool reachable_within(const Graph& g, uint32_t a, uint32_t b) {
  if (a == b) return true;
  std::unordered_set<uint32_t> reached{a};
  std::vector<uint32_t> level{a};
  for (uint32_t depth = 1; depth <= kReachRadius; ++depth) {
    std::vector<uint32_t> next;
    for (uint32_t u : level) {
      for (uint32_t p = g.row_ptr[u]; p < g.row_ptr[u + 1]; ++p) {
        if (!g.edge_active[p]) continue;
        const uint32_t v = g.col_idx[p];
        if (v == b) return true;
        if (reached.insert(v).second) next.push_back(v);
      }
    }
    // An empty frontier means nothing new is reachable, so the search ends before the radius.
    if (next.empty()) return false;
    level = std::move(next);
  }
  return false;
}

char grade_for(int robust, int refuted) {
  // Refuted results outweigh robust ones: 4 robust with 1 refuted is still 'D'. An 'A' needs all
  // five tests robust, and 3 or fewer robust with none refuted gives 'C'.
  if (refuted >= 2) return 'F';
  if (refuted == 1) return 'D';
  if (robust >= 5) return 'A';
  if (robust == 4) return 'B';
  return 'C';
}

EdgeVerdict validate_edge(const Graph& g, uint32_t position) {
  // The edge's source comes from the position through edge_source, and its target is the column
  // stored there.
  const uint32_t x = g.edge_source(position);
  const uint32_t y = g.col_idx[position];
  EdgeVerdict verdict;
  verdict.tests.push_back(confounder(g, x, y));
  verdict.tests.push_back(corroboration(g, x, y, position));
  verdict.tests.push_back(placebo(g, x, y));
  verdict.tests.push_back(backdoor(g, x, y, position));
  verdict.tests.push_back(temporal(g, x, y));
  int robust = 0;
  int refuted = 0;
  for (const auto& t : verdict.tests) {
    robust += t.result == TestResult::kRobust;
    refuted += t.result == TestResult::kRefuted;
  }
  verdict.grade = grade_for(robust, refuted);
  return verdict;
}

}  // namespace tarnwick::hippocampus
