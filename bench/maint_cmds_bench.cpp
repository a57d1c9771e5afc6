// Maintenance-command benchmark: builds a store of N causal edges (default 100000) in a temp
// folder and times `stats` (with its query plans), `polarity` without a model, and `wiki --format
// html` over 10000 live edges and 500 facts. Usage: maint_cmds_bench [edges]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cli/commands/maintenance/polarity.hpp"
#include "cli/commands/misc/stats.hpp"
#include "cli/commands/misc/wiki.hpp"
#include "cli/lib.hpp"
#include "core/store/pool.hpp"
#include "core/store/transaction.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Every failure ends the process with status 1, so the temp folder is left behind whenever a step
// fails.
void die(const Error& e) {
  fmt::print(stderr, "error: {}\n", e.to_string());
  std::exit(1);
}

// Unwraps a result or exits through die; the result is taken by value so its payload can be moved
// out rather than copied.
template <class T>
T must(Result<T> r) {
  if (!r.ok()) die(r.error());
  return std::move(r).value();
}

void must(const Status& s) {
  if (!s.ok()) die(s.error());
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Indexed by n % 4, so relations rotate edge by edge: for example, edge 6 gets "prevented".
constexpr const char* kRelations[] = {"caused", "enabled", "prevented", "no_effect"};

// `edges` edges over decisions with two outcomes each; a tenth retired, a twentieth with a
// context fingerprint, every polarity unset; `facts` live facts; forks and predictions.
void fill(const store::CausalStore& db, size_t edges, size_t facts, int64_t first_edge = 0) {
  // The seed follows first_edge, so a top-up fill draws other confidences than the first fill,
  // while equal arguments rebuild the same store.
  std::mt19937_64 rng(static_cast<uint64_t>(42 + first_edge));
  // All inserts of one fill share a single immediate transaction, committed only at the end, so a
  // failure midway leaves nothing written.
  auto conn = must(store::checkout_connection(db));
  auto tx = must(store::Transaction::begin_immediate(*conn));
  // OR IGNORE matters because the decision chunk d{n/2} comes up twice, for edges 2k and 2k+1; the
  // second insert is skipped.
  auto chunk = must(conn->prepare(
      "INSERT OR IGNORE INTO chunks (id, text, created_at, q_value) VALUES (?1, ?2, ?3, ?4)"));
  auto edge = must(conn->prepare(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, "
      "discovered_at, valid_to, task_tag, context_fingerprint) "
      "VALUES (?1, ?2, ?3, ?4, 'bench', ?5, ?5, ?6, ?7, ?8)"));
  std::uniform_real_distribution<double> conf(0.1, 1.0);
  for (size_t i = 0; i < edges; ++i) {
    // n numbers edges across fills: edge 7 links d3 to o7 at time 1700000007.
    const int64_t n = first_edge + static_cast<int64_t>(i);
    const std::string from = fmt::format("d{}", n / 2);
    const std::string to = fmt::format("o{}", n);
    const int64_t t = 1700000000 + n;
    chunk->bind(1, from).bind(2, fmt::format("decision {} about service {}", n / 2, n % 97));
    // Every fiftieth decision gets q_value 0.7 instead of 0.5. Since n is then even, that row is
    // the first of the pair and is the one kept.
    chunk->bind(3, t).bind(4, n % 50 == 0 ? 0.7 : 0.5);
    must(chunk->run());
    // The statement is reset after each run so the next bind starts clean.
    chunk->reset();
    chunk->bind(1, to);
    chunk->bind(2, fmt::format("outcome {}: the build {}", n, n % 3 ? "passed" : "failed"));
    chunk->bind(3, t).bind(4, 0.5);
    must(chunk->run());
    chunk->reset();
    edge->bind(1, from).bind(2, to).bind(3, kRelations[n % 4]).bind(4, conf(rng)).bind(5, t);
    // Edges with n % 10 == 9 are retired one second after their event time; the rest stay live
    // with a NULL valid_to.
    if (n % 10 == 9) {
      edge->bind(6, t + 1);
    } else {
      edge->bind_null(6);
    }
    // Every thirteenth edge has no task tag; the others cycle through tag0 to tag11.
    if (n % 13 == 0) {
      edge->bind_null(7);
    } else {
      edge->bind(7, fmt::format("tag{}", n % 12));
    }
    // Only every twentieth edge gets a fingerprint, and n % 500 then takes 25 values, fp0, fp20,
    // up to fp480.
    if (n % 20 == 0) {
      edge->bind(8, fmt::format("fp{}", n % 500));
    } else {
      edge->bind_null(8);
    }
    must(edge->run());
    edge->reset();
  }
  auto fact = must(conn->prepare(
      "INSERT INTO agent_facts (key, value, scope, confidence, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 0.8, ?4, ?4)"));
  // Scopes alternate between agent and user. A top-up fill passes zero facts and skips this loop.
  for (size_t i = 0; i < facts; ++i) {
    fact->bind(1, fmt::format("key{}", i)).bind(2, fmt::format("value <{}> of the fact", i));
    fact->bind(3, i % 2 ? "user" : "agent").bind(4, static_cast<int64_t>(1700000000 + i));
    must(fact->run());
    fact->reset();
  }
  // Forks and predictions are added only by the first fill, so later top-ups add edges alone. Each
  // edge whose id is 1 modulo 40 is paired with the next id, as long as that id exists.
  if (first_edge == 0) {
    must(conn->exec(
        "INSERT INTO decision_forks (edge_id_a, edge_id_b, discovered_at) "
        "SELECT id, id + 1, 0 FROM causal_edges WHERE id % 40 = 1 AND id + 1 <= "
        "(SELECT MAX(id) FROM causal_edges)"));
    // json_each yields 20 rows. The CASE has no ELSE, so values divisible by 4 (4, 8, 12, 16, 20)
    // stay unresolved with a NULL resolved_at, and 15 are resolved; correct alternates between 1
    // and 0.
    must(conn->exec(
        "INSERT INTO pending_predictions (created_at, option_a, option_b, verdict, method, "
        "confidence, resolved_at, correct) "
        "SELECT 0, 'a', 'b', 'prefer_a', 'm', 0.5, CASE WHEN value % 4 THEN 1 END, value % 2 "
        "FROM json_each('[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]')"));
  }
  must(tx.commit());
}

// The best and the median of `runs` timings of `fn`, in milliseconds.
template <class Fn>
std::pair<double, double> time_ms(int runs, Fn&& fn) {
  // After sorting, front() is the best run and ms[size / 2] the median, the upper middle when the
  // count is even. runs must be at least 1.
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(seconds_since(t0) * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

// Prints SQLite's plan for each query; column 3 of an EXPLAIN QUERY PLAN row holds the readable
// detail.
void print_plans(const store::CausalStore& db) {
  const char* queries[] = {
      "SELECT COUNT(*), COALESCE(MIN(q_value), 0.5), COALESCE(MAX(q_value), 0.5), "
      "COALESCE(AVG(q_value), 0.5), COALESCE(SUM(ABS(q_value - 0.5) > 0.001), 0), "
      "MAX(created_at) FROM chunks",
      "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL",
      "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL",
      "SELECT COUNT(*) FROM agent_facts WHERE valid_to IS NULL",
      "SELECT relation, task_tag, context_fingerprint IS NOT NULL FROM causal_edges NOT INDEXED "
      "WHERE valid_to IS NULL",
      "SELECT scope, COUNT(*) FROM agent_facts WHERE valid_to IS NULL GROUP BY scope ORDER BY 2 "
      "DESC",
      "SELECT COUNT(*) FROM decision_forks",
      "SELECT COALESCE(e.task_tag,'untagged'), COUNT(*) FROM decision_forks f CROSS JOIN "
      "causal_edges e ON e.id = f.edge_id_a GROUP BY e.task_tag HAVING COUNT(*) >= 1 ORDER BY 2 "
      "DESC LIMIT 5",
  };
  auto conn = must(store::checkout_connection(db));
  fmt::print("stats query plans:\n");
  for (const char* q : queries) {
    fmt::print("  {}\n", q);
    auto plan = must(conn->prepare_uncached(std::string("EXPLAIN QUERY PLAN ") + q));
    while (must(plan.step())) fmt::print("      {}\n", plan.text_view_at(3));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  // The pid in the folder name keeps simultaneous runs apart. Any leftover folder of that name is
  // removed first.
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("tw_maint_bench_{}", static_cast<long>(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // No model and no config file: polarity runs on the keyword classifier.
  for (const char* name : {"TARNWICK_LLM_API", "TARNWICK_LLM_KEY", "DEEPSEEK_API_KEY",
                           "TARNWICK_CONFIG", "TARNWICK_DB"}) {
    ::unsetenv(name);
  }
  ::setenv("HOME", dir.c_str(), 1);
  // A stream with no buffer discards whatever the commands print, so only their work is timed.
  std::ostream sink(nullptr);

  // The block closes this handle before stats is timed, so each stats run opens the store on its
  // own.
  const std::string big = (dir / "big.db").string();
  {
    const auto t0 = std::chrono::steady_clock::now();
    auto db = must(cli::open_store(big));
    fill(db, edges, 500);
    fmt::print("store: {} edges, 500 facts built in {:.1f} s ({} MiB)\n", edges, seconds_since(t0),
               fs::file_size(big) >> 20);
    print_plans(db);
  }

  const cli::Args stats_args = {"--db", big};
  auto run_stats = [&] {
    if (!cli::commands::misc::stats(stats_args, sink, sink).ok()) std::exit(1);
  };
  const auto [cold_best, cold_median] = time_ms(5, run_stats);
  fmt::print("stats at {} edges: best {:.1f} ms, median {:.1f} ms (each run opens the store)\n",
             edges, cold_best, cold_median);
  {
    // A store that keeps being written: stats after another thousand edges arrive.
    auto db = must(cli::open_store(big));
    // Numbering continues from edges, so the new o chunks and edge rows do not clash with existing
    // ones.
    fill(db, 1000, 0, static_cast<int64_t>(edges));
    const auto [best, median] = time_ms(5, run_stats);
    fmt::print("stats after 1000 more writes: best {:.1f} ms, median {:.1f} ms\n", best, median);
  }

  {
    const auto t0 = std::chrono::steady_clock::now();
    // The limit of edges + 1000 covers every edge, including the top-up.
    auto r = cli::commands::maintenance::polarity(
        {"--db", big, "--limit", std::to_string(edges + 1000)}, sink, sink);
    if (!r.ok()) die(r.error());
    const double s = seconds_since(t0);
    auto db = must(cli::open_store(big));
    auto conn = must(store::checkout_connection(db));
    // The rate counts only live edges that ended with a polarity. Retired rows are left out even
    // if they were processed.
    auto q = must(conn->prepare("SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL AND "
                                "outcome_polarity IS NOT NULL"));
    (void)must(q->step());
    const int64_t rows = q->int64_at(0);
    fmt::print("polarity without a model: {} rows in {:.2f} s = {:.0f} rows/s\n", rows, s,
               static_cast<double>(rows) / s);
  }

  {
    // The wiki gets its own store, so its size does not depend on the edges argument.
    const std::string wiki_db = (dir / "wiki.db").string();
    auto db = must(cli::open_store(wiki_db));
    // 11112 edges with every tenth retired leave 10000 live ones.
    fill(db, 11112, 500);
    const std::string out = (dir / "wiki").string();
    const auto [best, median] = time_ms(3, [&] {
      auto r = cli::commands::misc::wiki({"--db", wiki_db, "--out", out}, sink, sink);
      if (!r.ok()) die(r.error());
    });
    fmt::print("wiki --format html, 10000 live edges + 500 facts: best {:.0f} ms, median {:.0f} ms "
               "({} KiB page)\n",
               best, median, fs::file_size(fs::path(out) / "graph.html") >> 10);
  }
  // Setting TW_BENCH_KEEP keeps the stores and the generated page for inspection.
  if (std::getenv("TW_BENCH_KEEP") == nullptr) fs::remove_all(dir);
  return 0;
}
