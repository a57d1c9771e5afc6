/*
 * Grades the association graph's edges by structural tests and prints the grade distribution with
 * sample edges. The graph is loaded from the default database. Each active edge position goes
 * through validate_edge, and the results are collected as Graded records that keep that position.
 * The report finds each edge's source, target and texts from the position. With --store, the grade
 * letter and a JSON list of test results are written to each edge that has a causal_edges row, and
 * all these updates happen in one immediate transaction. Progress lines go to err.
 */
#include "cli/commands/misc/refute.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/lib.hpp"
#include "core/hippocampus/load.hpp"
#include "core/hippocampus/validate.hpp"
#include "core/store/edges.hpp"
#include "core/store/transaction.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

using hippocampus::EdgeVerdict;
using hippocampus::Graph;
using hippocampus::TestResult;

// Every grade is counted in the distribution, but C is never sampled.
constexpr std::array<char, 5> kGrades = {'A', 'B', 'C', 'D', 'F'};
constexpr std::array<char, 4> kSampledGrades = {'A', 'B', 'D', 'F'};
// Example: three edges per sampled grade means at most twelve sample lines.
constexpr size_t kSamplesPerGrade = 3;
constexpr size_t kBarWidth = 40;
constexpr size_t kTextBytes = 40;

constexpr std::string_view kAddColumns =
    "ALTER TABLE causal_edges ADD COLUMN refutation_grade TEXT;\n"
    "                 ALTER TABLE causal_edges ADD COLUMN refutation_detail TEXT;";
constexpr std::string_view kStoreGrade =
    "UPDATE causal_edges SET refutation_grade = ?1, refutation_detail = ?2 WHERE id = ?3";

// position is the edge's index in the graph's per-edge arrays (edge_active, col_idx, edge_row_id),
// and verdict is what validate_edge returned for it.
struct Graded {
  uint32_t position;
  EdgeVerdict verdict;
};

std::string_view mark(TestResult r) {
  switch (r) {
    case TestResult::kRobust:
      return "\u2713";
    case TestResult::kInconclusive:
      return "?";
    case TestResult::kRefuted:
      return "\u2717";
  }
  // This return covers values outside the enum.
  return "?";
}

// The first 40 bytes, cut back to a character boundary.
std::string_view head_bytes(std::string_view text) {
  return text.substr(0, unicode::floor_char_boundary(text, kTextBytes));
}

// Example: "5.0" at width 5 becomes "  5.0", and a string already as wide or wider is returned
// unchanged.
std::string pad_left(std::string s, size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

std::string detail_json(const EdgeVerdict& verdict) {
  // ordered_json keeps each object's keys in insertion order: detail, name, result, score.
  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  for (const auto& t : verdict.tests) {
    nlohmann::ordered_json o;
    o["detail"] = t.detail;
    o["name"] = t.name;
    o["result"] = std::string(hippocampus::test_result_name(t.result));
    const auto score = static_cast<double>(t.score);
    // JSON has no number for NaN or infinity, so such a score is stored as null.
    if (std::isfinite(score)) {
      o["score"] = score;
    } else {
      o["score"] = nullptr;
    }
    tests.push_back(std::move(o));
  }
  return tests.dump();
}

void report(const Graph& g, const std::vector<Graded>& graded, std::ostream& out) {
  const size_t total = graded.size();
  out << "\n=== Refutation Report ===\n";
  out << fmt::format("  Total edges graded: {}\n", total);
  out << "\n  Grade distribution:\n";
  for (char grade : kGrades) {
    const auto n =
        static_cast<size_t>(std::count_if(graded.begin(), graded.end(), [grade](const Graded& e) {
          return e.verdict.grade == grade;
        }));
    const double percent =
        total == 0 ? 0.0 : static_cast<double>(n) * 100.0 / static_cast<double>(total);
    std::string bar;
    // Example: 7 of 20 edges gives 35.0% and a bar of 7*40/20 = 14 blocks. Dividing by at least 1
    // keeps an empty graph from dividing by zero.
    for (size_t i = 0; i < n * kBarWidth / std::max<size_t>(total, 1); ++i) bar += "\u2588";
    out << fmt::format("    {}: {:>4} ({}%) {}\n", grade, n, pad_left(numfmt::fixed(percent, 1), 5),
                       bar);
  }
  out << "\n  Sample edges by grade:\n";
  for (char grade : kSampledGrades) {
    size_t shown = 0;
    // Samples are the first three edges of each grade in position order, and a grade's heading is
    // printed only when it has at least one edge.
    for (const auto& e : graded) {
      if (e.verdict.grade != grade) continue;
      if (shown == 0) out << fmt::format("\n    Grade {}:\n", grade);
      std::string marks;
      for (const auto& t : e.verdict.tests) marks += mark(t.result);
      // The source comes from edge_source and the target from col_idx at the same position, so
      // position must be a valid edge index of g.
      const uint32_t x = g.edge_source(e.position);
      const uint32_t y = g.col_idx[e.position];
      out << fmt::format("      [{}] {} \u2192 {}\n", marks,
                         terminal_text::visible(head_bytes(g.node_texts[x])),
                         terminal_text::visible(head_bytes(g.node_texts[y])));
      if (++shown == kSamplesPerGrade) break;
    }
  }
}

// Keeps every causal edge's verdict with its row, in one transaction. Links that come from no
// causal edge (scope, fact, pattern, co-occurrence and token links) have no row to keep it in.
Result<size_t> store_grades(const store::CausalStore& store, const Graph& g,
                            const std::vector<Graded>& graded) {
  {
    // Adding the columns uses its own checked-out connection, which goes out of scope before the
    // transaction's connection is taken.
    TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
    (void)conn->exec(kAddColumns);  // fails harmlessly once the columns exist
  }
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  // The updates run in one immediate transaction. An error return from a bind run leaves commit
  // unreached, so the stored grades are written all together or not at all.
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_immediate(conn.conn()));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kStoreGrade));
  size_t stored = 0;
  for (const auto& e : graded) {
    const int64_t row_id = g.edge_row_id[e.position];
    // A row id of 0 marks a link with no causal_edges row; such a link is skipped and not counted.
    if (row_id == 0) continue;
    stmt->bind(1, std::string(1, e.verdict.grade)).bind(2, detail_json(e.verdict)).bind(3, row_id);
    TW_TRY(stmt->run());
    // Rows touched by the update are counted, so an id no longer in the table adds nothing and
    // stored can be lower than the number of graded causal edges.
    stored += static_cast<size_t>(conn->changes());
    // Resetting lets the same prepared statement take the next edge's values.
    stmt->reset();
  }
  TW_TRY(tx.commit());
  return stored;
}

}  // namespace

CommandResult refute(const Args& args, std::ostream& out, std::ostream& err) {
  // --store may appear anywhere among the arguments, and every other word is ignored.
  const bool store_verdicts = std::find(args.begin(), args.end(), "--store") != args.end();
  const std::string path = cli::db_path();
  TW_ASSIGN_OR_RETURN(store::CausalStore store, cli::open_store(path));

  // This count only feeds the progress line, so a failed count prints 0 rather than stopping the
  // command.
  const int64_t edge_rows = store::count_edges(store).value_or(0);
  err << fmt::format("Loading graph from {} ({} edges)...\n", path, edge_rows);
  TW_ASSIGN_OR_RETURN(Graph g, hippocampus::load_graph(store));
  const auto valid = static_cast<size_t>(std::count(g.edge_active.begin(), g.edge_active.end(), 1));
  err << fmt::format("Graph: {} nodes, {} edges ({} valid)\n", g.node_count, g.edge_count(), valid);

  std::vector<Graded> graded;
  for (uint32_t p = 0; p < g.edge_count(); ++p) {
    // Only edges with a nonzero active flag are graded.
    if (g.edge_active[p]) graded.push_back({p, hippocampus::validate_edge(g, p)});
  }
  // The report prints before anything is stored, so it still appears if storing fails.
  report(g, graded, out);
  if (!store_verdicts) return 0;

  err << "\n  Storing grades in DB...\n";
  TW_ASSIGN_OR_RETURN(size_t stored, store_grades(store, g, graded));
  err << fmt::format("  Stored grades for {} edges\n", stored);
  return 0;
}

}  // namespace tarnwick::cli::commands::misc
