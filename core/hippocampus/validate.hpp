// Structural tests of one graph edge and its letter grade. Read only over the forward and
// reverse rows (never the added edges); several validations may share one graph.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/hippocampus/graph.hpp"

namespace tarnwick::hippocampus {

enum class TestResult : uint8_t { kRobust = 0, kInconclusive = 1, kRefuted = 2 };

std::string_view test_result_name(TestResult result);  // "robust", "inconclusive", "refuted"

struct StructuralTest {
  std::string name;  // "confounder", "corroboration", "placebo", "backdoor", "temporal"
  TestResult result = TestResult::kInconclusive;
  float score = 0.0f;
  std::string detail;
};

struct EdgeVerdict {
  std::vector<StructuralTest> tests;  // always the five, in the order above
  char grade = 'C';                   // 'A', 'B', 'C', 'D' or 'F'
};

// Targets of the node's forward entries and sources of its reverse entries, active or not,
// each once.
std::vector<uint32_t> neighbors(const Graph& graph, uint32_t node);
// Sources of the node's reverse entries whose edge is active, in row order (repeats kept).
std::vector<uint32_t> active_parents(const Graph& graph, uint32_t node);
// The node's forward entries in row order as (target, position), active or not.
std::vector<std::pair<uint32_t, uint32_t>> out_entries(const Graph& graph, uint32_t node);
// Adds to `counter` the simple paths from -> target of at most `depth` active forward edges
// that never use position `skip`. `visited` holds the nodes of the path so far.
void count_alternative_paths(const Graph& graph, uint32_t from, uint32_t target, uint32_t skip,
                             uint32_t depth, std::unordered_set<uint32_t>& visited,
                             uint32_t& counter);
// a == b, or b within 3 active forward edges of a.
bool reachable_within(const Graph& graph, uint32_t a, uint32_t b);

// The five tests and the grade of the forward entry at `position` (< edge_count()).
EdgeVerdict validate_edge(const Graph& graph, uint32_t position);

// The grade for the given numbers of robust and refuted tests.
char grade_for(int robust, int refuted);

}  // namespace tarnwick::hippocampus
