// The memory operations over a synthetic store of 100k causal edges (no chat or embedding model):
// record_decision throughput with the graph built, and search_memory latency against the bare
// unified recall it renders. The base store is generated once under build/ops-bench/ and copied
// for every run, so runs start from the same data.
//
//   ops_bench [edges] [record_calls]      defaults: 100000 5000
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/memory/memory.hpp"
#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/search_memory.hpp"
#include "core/ops/unified_recall.hpp"
#include "core/store/pool.hpp"
#include "core/store/token_index.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;

namespace {

const std::vector<std::string> kWords = {
    "cache",  "deploy", "retry",   "index",  "queue",  "shard",  "replica", "config", "timeout",
    "worker", "broker", "latency", "schema", "backup", "canary", "rollout", "lock",   "pool",
    "batch",  "stream", "ingest",  "token",  "limit",  "proxy",  "gateway", "vacuum", "compact"};

std::string phrase(std::mt19937_64& rng, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % kWords.size()];
    s += std::to_string(rng() % 500);
  }
  return s;
}

bool generate(const std::string& path, size_t edges) {
  auto opened = store::open_file(path);
  if (!opened.ok()) return false;
  auto conn = store::checkout_connection(*opened);
  if (!conn.ok()) return false;
  auto tx = store::Transaction::begin_immediate(**conn);
  if (!tx.ok()) return false;
  std::mt19937_64 rng(7);
  auto chunk = (*conn)->prepare_uncached(
      "INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, 1700000000)");
  auto edge = (*conn)->prepare_uncached(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, "
      "discovered_at, task_tag, outcome_polarity) VALUES (?1, ?2, 'caused', ?3, 'bench', ?4, ?4, "
      "?5, ?6)");
  if (!chunk.ok() || !edge.ok()) return false;
  const char* polarities[] = {"positive", "negative", "neutral", "mixed"};
  for (size_t i = 0; i < edges; ++i) {
    const std::string d = fmt::format("bd{}", i);
    const std::string o = fmt::format("bo{}", i);
    for (const auto& [id, t] : {std::pair{d, phrase(rng, 4)}, std::pair{o, phrase(rng, 4)}}) {
      chunk->reset();
      chunk->bind(1, id).bind(2, t);
      if (!chunk->run().ok() || !store::index_chunk(**conn, id, t).ok()) return false;
    }
    edge->reset();
    edge->bind(1, d).bind(2, o).bind(3, static_cast<double>(rng() % 100) / 100.0);
    edge->bind(4, static_cast<int64_t>(1700000000 + i)).bind(5, fmt::format("tag{}", i % 20));
    edge->bind(6, polarities[i % 4]);
    if (!edge->run().ok()) return false;
  }
  return tx->commit().ok();
}

double percentile(std::vector<double> ms, double q) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // A missing argument uses the default; text that is not a number makes std::strtoull return 0,
  // which generates an empty store and times zero calls.
  const size_t edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t calls = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
  // These variables are cleared and the config is pointed at a path that does not exist, so the
  // run takes no settings from the environment or from a user config.
  for (const char* name : {"TARNWICK_EMBED_API", "TARNWICK_LLM_API", "TARNWICK_LLM_KEY",
                           "TARNWICK_EMBED_KEY", "DEEPSEEK_API_KEY"}) {
    ::unsetenv(name);
  }
  ::setenv("TARNWICK_CONFIG", "/nonexistent-tarnwick-bench/config.json", 1);

  const std::filesystem::path dir = "build/ops-bench";
  std::filesystem::create_directories(dir);
  // The edge count is part of the file name, so each size has its own cached base store.
  const std::string base = (dir / fmt::format("base-{}.db", edges)).string();
  // The store is generated only when missing. It is built as a .partial file and renamed only
  // after its transaction commits, so an interrupted run is not taken for a finished store.
  if (!std::filesystem::exists(base)) {
    const clock::Timer t;
    const std::string partial = base + ".partial";
    std::filesystem::remove(partial);
    if (!generate(partial, edges)) {
      fmt::print(stderr, "could not generate {}\n", base);
      return 1;
    }
    std::filesystem::rename(partial, base);
    fmt::print("generated {} edges in {:.1f} s\n", edges, t.elapsed_ms() / 1000);
  }
  const std::string work = (dir / "work.db").string();
  // Leftover -wal and -shm files from an earlier run are removed before copying, so SQLite does
  // not treat them as belonging to the fresh copy.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(work + suffix);
  std::filesystem::copy_file(base, work);

  auto opened = store::open_file(work);
  if (!opened.ok()) return 1;
  // One generator with seed 11 produces the record inputs and then the search queries, so both
  // follow the same sequence on every run.
  std::mt19937_64 rng(11);

  {
    // This Memory lives only inside the block, so it is destroyed before the search Memory is
    // built over the same store.
    auto memory = std::make_shared<memory::Memory>(*opened, "core");
    const clock::Timer build;
    memory::ensure_graph_built(*memory);
    // ensure_graph_built is followed by this explicit check, so a build that did not finish stops
    // the benchmark.
    if (!memory::graph_is_built(*memory)) {
      fmt::print(stderr, "graph build failed\n");
      return 1;
    }
    fmt::print("{} edges  graph build: {:.0f} ms, {} nodes\n", edges, build.elapsed_ms(),
               memory::graph_node_count(*memory));
    std::vector<std::pair<std::string, std::string>> inputs;
    // Inputs are generated before timing, so phrase building is not counted in calls/s. Both
    // passes reuse them, prefixed "n " or "p " and suffixed " failed" or " passed".
    for (size_t i = 0; i < calls; ++i) inputs.emplace_back(phrase(rng, 3), phrase(rng, 3));
    // Negative outcomes first, then positive ones: a positive outcome also makes the store look
    // for earlier failures of the same decision to retire.
    for (const bool positive : {false, true}) {
      size_t failures = 0;
      const clock::Timer timer;
      for (size_t i = 0; i < calls; ++i) {
        const std::string answer = memory::record_decision(
            *memory, (positive ? "p " : "n ") + inputs[i].first,
            inputs[i].second + (positive ? " passed" : " failed"), "caused", "bench");
        // rfind at position 0 tests for a prefix: any answer not starting with ✅ counts as failed,
        // but the run goes on.
        if (answer.rfind("✅", 0) != 0) ++failures;
      }
      const double seconds = timer.elapsed_ms() / 1000;
      // Throughput is calls over seconds; for example, 5000 calls in 2.5 s print 2000 calls/s.
      fmt::print(
          "{} edges  record_decision (no model, graph built, {} outcomes): {:.0f} calls/s "
          "over {} calls ({} failed)\n",
          edges, positive ? "positive" : "negative", static_cast<double>(calls) / seconds, calls,
          failures);
    }
  }

  // Search: the same queries through the bare recall and through search_memory, interleaved.
  auto memory = std::make_shared<memory::Memory>(*opened, "core");
  {
    // Without a graph both take recall's fallback path, so they do the same retrieval work.
    std::lock_guard lock(memory->graph_mu);
    memory->graph.state = memory::GraphState::kFailed;
  }
  (void)ops::unified_recall(*memory, "warm up the index", std::nullopt, std::nullopt, 10);
  std::vector<double> recall_ms;
  std::vector<double> search_ms;
  for (int i = 0; i < 300; ++i) {
    // For i = 0, 3, 6 and so on, " why" is appended, so 100 of the 300 queries carry it.
    const std::string q = phrase(rng, 2) + (i % 3 == 0 ? " why" : "");
    {
      // Each query is timed through recall and then through search_memory, one after the other, so
      // a slow moment of the machine affects both series alike.
      const clock::Timer t;
      auto trace = ops::unified_recall(*memory, q, std::nullopt, std::nullopt, 10);
      recall_ms.push_back(t.elapsed_ms());
    }
    {
      const clock::Timer t;
      const std::string answer = memory::search_memory(*memory, q);
      search_ms.push_back(t.elapsed_ms());
    }
  }
  const double r50 = percentile(recall_ms, 0.5);
  const double s50 = percentile(search_ms, 0.5);
  fmt::print("{} edges  unified_recall p50 {:.2f} ms  p99 {:.2f} ms\n", edges, r50,
             percentile(recall_ms, 0.99));
  fmt::print("{} edges  search_memory  p50 {:.2f} ms  p99 {:.2f} ms  ({:.2f}x recall p50)\n", edges,
             s50, percentile(search_ms, 0.99), s50 / r50);
  return 0;
}
