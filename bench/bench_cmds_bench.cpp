// The benchmark commands' own cost: bench-tokens per query on a 100k-edge store (its keyword
// search has no limit), the graph prediction behind every intervention query on a 200-edge store,
// and bench-agent (all four groups) and bench-compaction at their defaults against a scripted
// model that answers at once, so what is left is the harness.
//
//   bench_cmds_bench [edges]      default 100000; the store is cached under build/bench-cmds/
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/bench/compaction.hpp"
#include "cli/bench_agent/run.hpp"
#include "cli/commands/misc/bench_tokens.hpp"
#include "cli/lib.hpp"
#include "core/hippocampus/load.hpp"
#include "core/hippocampus/seeds.hpp"
#include "core/hippocampus/spread.hpp"
#include "core/store/decisions.hpp"
#include "core/store/pool.hpp"
#include "core/store/token_index.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"
#include "tests/support/fake_openai.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Spells rank in base 26 after a leading 'w', lowest digit first: 0 gives "wa", 1 gives "wb", 26
// gives "wab" and 27 gives "wbb". The do-while emits one letter even for rank 0. The highest digit
// is never 'a' for any rank above 0, so no two ranks share a word.
std::string word(size_t rank) {
  std::string w = "w";
  do {
    w.push_back(static_cast<char>('a' + rank % 26));
    rank /= 26;
  } while (rank);
  return w;
}

// Texts of eight words drawn with a Zipf-like skew from a 20k vocabulary, plus common words.
std::string text(std::mt19937_64& rng) {
  static const char* kCommon[] = {"service", "deploy", "config", "latency", "update"};
  std::string s;
  for (int i = 0; i < 8; ++i) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    if (i) s += ' ';
    // u is uniform in [0, 1), so pow(20000, u) lies in [1, 20000) and the rank in 0 to 19999,
    // skewed log-uniformly. Rank 0 ("wa") only needs pow below 2, which is u below about 0.07. By
    // contrast, u = 0.5 gives pow ≈ 141.4 and rank 140.
    s += word(static_cast<size_t>(std::pow(20000.0, u)) - 1);
  }
  // Each of the five common words is appended on its own with chance 1 in 10, so a text has eight
  // skewed words plus zero to five common ones.
  for (const char* c : kCommon) {
    if (rng() % 10 == 0) s += std::string(" ") + c;
  }
  return s;
}

// Builds the store with raw inserts inside one immediate transaction, giving edges d<i> -> o<i>.
// Any failed step returns false before the commit.
bool generate(const std::string& path, size_t edges) {
  auto opened = cli::open_store(path);
  if (!opened.ok()) return false;
  auto conn = store::checkout_connection(*opened);
  if (!conn.ok()) return false;
  auto tx = store::Transaction::begin_immediate(**conn);
  if (!tx.ok()) return false;
  // A fixed seed makes the texts, and so the cached store, the same on every generation for a
  // given edge count.
  std::mt19937_64 rng(7);
  auto chunk = (*conn)->prepare_uncached(
      "INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, 1700000000)");
  auto edge = (*conn)->prepare_uncached(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, discovered_by, "
      "event_time, discovered_at) VALUES (?1, ?2, 'caused', ?3, ?4, 'bench', ?5, ?5)");
  if (!chunk.ok() || !edge.ok()) return false;
  for (size_t i = 0; i < edges; ++i) {
    const std::string d = fmt::format("d{}", i);
    const std::string o = fmt::format("o{}", i);
    // Each of the edge's two chunks is inserted and passed to index_chunk. The reused statement is
    // reset before each new bind.
    for (const auto& [id, t] : {std::pair{d, text(rng)}, std::pair{o, text(rng)}}) {
      chunk->reset();
      chunk->bind(1, id).bind(2, t);
      if (!chunk->run().ok() || !store::index_chunk(**conn, id, t).ok()) return false;
    }
    edge->reset();
    // Confidence runs from 0.00 to 0.99 in steps of 0.01, task tags cycle through tag0 to tag19,
    // and event times rise by one second per edge.
    edge->bind(1, d).bind(2, o).bind(3, static_cast<double>(rng() % 100) / 100.0);
    edge->bind(4, fmt::format("tag{}", i % 20));
    edge->bind(5, static_cast<int64_t>(1700000000 + i));
    if (!edge->run().ok()) return false;
  }
  return tx->commit().ok();
}

void bench_tokens(size_t edges) {
  const fs::path dir = "build/bench-cmds";
  fs::create_directories(dir);
  const std::string path = (dir / fmt::format("store-{}.db", edges)).string();
  // The store is generated only when missing, into a .partial file that is renamed at the end. A
  // run that dies halfway therefore never leaves a file under the final name that this check would
  // later accept as complete.
  if (!fs::exists(path)) {
    const std::string partial = path + ".partial";
    // Clears a partial file left by an interrupted run.
    fs::remove(partial);
    const clock::Timer t;
    if (!generate(partial, edges)) {
      fmt::print(stderr, "generating the store failed\n");
      std::exit(1);
    }
    fs::rename(partial, path);
    fmt::print("generated {} edges in {:.1f} s\n", edges, t.elapsed_ms() / 1000);
  }
  // Agents' queries are mostly phrases of a few words; a lone common word or a two-letter
  // fragment matches a large share of all edges, and the keyword search returns every match.
  struct QueryClass {
    const char* name;
    std::vector<std::string> queries;
  };
  // The first class holds a single query, so its time per query is close to the whole run's fixed
  // cost, and the other classes can be read against it.
  const std::vector<QueryClass> classes = {
      {"one query that matches nothing (the run's fixed cost: open, first-search builds)",
       {"nothing matches"}},
      {"phrases and rare words",
       {"wab wac", "deploy latency", "wqz", "wbcd wzz", "config update", "nothing matches",
        "wxyz service", "latency wab", "wc wd we", "wmm", "service wba", "wpq wqp", "wzzz",
        "wabc"}},
      {"one common word", {"service", "deploy", "config", "update", "latency"}},
      {"two-letter fragments", {"wa", "wk"}},
  };
  // Each class rewrites the same queries file, replacing the previous class's queries.
  for (const QueryClass& c : classes) {
    const fs::path qfile = dir / "queries.txt";
    {
      std::ofstream out(qfile);
      for (const auto& q : c.queries) out << q << '\n';
    }
    // The first run also opens the store and builds what a first search builds.
    for (int round = 0; round < 3; ++round) {
      std::ostringstream out;
      std::ostringstream err;
      const clock::Timer t;
      auto r = cli::commands::misc::bench_tokens({"--db", path, "--queries", qfile.string()}, out,
                                                 err);
      const double ms = t.elapsed_ms();
      if (!r.ok()) {
        fmt::print(stderr, "bench-tokens failed: {}\n", r.error().to_string());
        std::exit(1);
      }
      // Round 0 is only a warm-up. Rounds 1 and 2 are printed as total time over query count: 14
      // queries in 70 ms print 5.00 ms.
      if (round == 0) continue;
      fmt::print("bench-tokens, {} edges, {} ({} queries), run {}: {:.2f} ms per query\n", edges,
                 c.name, c.queries.size(), round, ms / static_cast<double>(c.queries.size()));
    }
  }
}

// Times the whole prediction path for each query, graph load included. The store holds 200
// in-memory decisions; those with i divisible by 3 are 'prevented' and the rest 'caused'.
void graph_prediction() {
  auto db = store::open_in_memory();
  if (!db.ok()) std::exit(1);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200; ++i) {
    auto r = store::record_decision_full(*db, text(rng), text(rng), i % 3 ? "caused" : "prevented",
                                         0.7, "agent-bench", "llm_inferred", 1700000000 + i,
                                         std::nullopt, std::nullopt, std::nullopt);
    if (!r.ok()) std::exit(1);
  }
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    // Ranks below 50 are the shortest and most frequent words that text() draws, from "wa" up to
    // "wxb", so the queries name words the texts often contain.
    const std::string query = word(static_cast<size_t>(rng() % 50));
    const clock::Timer t;
    auto graph = hippocampus::load_graph(*db);
    if (!graph.ok()) std::exit(1);
    const auto seeds = hippocampus::find_seed_nodes(*graph, query, std::string("agent-bench"));
    const auto activated = hippocampus::spread_activation(*graph, seeds,
                                                          hippocampus::Direction::kForward, false);
    ms.push_back(t.elapsed_ms());
  }
  // With 200 samples the p50 is index 100 and the p99 is index 198, the second slowest.
  std::sort(ms.begin(), ms.end());
  fmt::print("graph prediction, 200 edges: p50 {:.2f} ms, p99 {:.2f} ms\n", ms[ms.size() / 2],
             ms[ms.size() * 99 / 100]);
}

// Points the model client at the in-process scripted server, sets a key, and switches into a
// per-process temporary folder. Anything the runs write relative to the working directory is then
// removed afterwards.
void scripted_runs() {
  testing_support::clear_model_env();
  testing_support::FakeOpenAi fake;
  ::setenv("TARNWICK_LLM_API", fake.url().c_str(), 1);
  ::setenv("TARNWICK_LLM_KEY", "bench", 1);
  const fs::path dir = fs::temp_directory_path() / fmt::format("tw-bench-cmds-{}", getpid());
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);

  // Every agent reply asks for a prediction, so groups B to D load their graph on most steps.
  fake.set_default("/chat/completions",
                   {{"content", "{\"action\":\"intervention_query\",\"query\":\"cargo build\"}"}});
  std::ostringstream out;
  std::ostringstream err;
  clock::Timer t;
  auto agent = cli::bench_agent::run({"--condition", "abcd"}, out, err);
  const double agent_ms = t.elapsed_ms();
  const size_t agent_calls = fake.requests().size();
  // The server is reset before the compaction run so that the request count read after it covers
  // that run alone. The default reply is then set again.
  fake.reset();
  fake.set_default("/chat/completions", {{"content", "a compressed log"}});
  // Assigning a new Timer restarts the clock.
  t = clock::Timer();
  auto compaction = cli::bench::run_compaction({}, out, err);
  const double compaction_ms = t.elapsed_ms();
  const size_t compaction_calls = fake.requests().size();
  // Restoring the old directory and removing the folder both happen before the failure check, so a
  // failed run also leaves nothing behind.
  fs::current_path(old);
  fs::remove_all(dir);
  if (!agent.ok() || !compaction.ok()) {
    fmt::print(stderr, "a scripted run failed\n");
    std::exit(1);
  }
  fmt::print("bench-agent --condition abcd (defaults): {:.0f} ms for {} model calls\n", agent_ms,
             agent_calls);
  fmt::print("bench-compaction (defaults): {:.0f} ms for {} model calls\n", compaction_ms,
             compaction_calls);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument parses as 0 edges. The config path points nowhere and the embedding API
  // is unset, so no user config or embedding service is picked up.
  const size_t edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  ::setenv("TARNWICK_CONFIG", "/nonexistent-tarnwick-bench/config.json", 1);
  ::unsetenv("TARNWICK_EMBED_API");
  bench_tokens(edges);
  graph_prediction();
  scripted_runs();
  return 0;
}
