// Prints the latency of trace_cause_chain and intervention_query (depth 3, no model) on a
// 100k-edge store, and the chain linker's pair scan over 10k edges.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/chain_linker/linker.hpp"
#include "core/memory/causal.hpp"
#include "core/store/causal_bm25.hpp"
#include "core/store/chains.hpp"
#include "core/store/pool.hpp"
#include "core/store/transaction.hpp"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

// Wall milliseconds since start, measured on the steady clock, which changes to the system clock
// do not move.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pseudo-words of two to four syllables, a stand-in for prose: a LIKE scan costs more when the
// pattern's first letter is frequent, so every word starting with one letter would flatter nothing.
std::string word(uint32_t i) {
  // Builds 2 to 4 syllables, each from twenty onsets and eight vowels. The rng is seeded from i
  // alone, so word(i) returns the same string on every call. The queries' indices stay below the
  // 20000-word vocabulary, so they name words that fill() can draw.
  static const char* kOnsets[] = {"b", "c", "d", "f", "g", "h",  "k",  "l",  "m",  "n",
                                  "p", "r", "s", "t", "v", "tr", "st", "pl", "gr", "ch"};
  static const char* kVowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "ea"};
  std::mt19937 rng(i * 2654435761u + 1);
  std::string w;
  const int syllables = 2 + static_cast<int>(rng() % 3);
  for (int k = 0; k < syllables; ++k) {
    w += kOnsets[rng() % 20];
    w += kVowels[rng() % 8];
  }
  return w;
}

// Edges d<i> -> o<i> with texts drawn from `vocabulary` words; every fifth outcome leads into a
// later decision through a bridge, so chains of several hops exist.
void fill(const store::CausalStore& store, int edges, uint32_t vocabulary, int64_t spacing) {
  // Seed 7 fixes every text, confidence and bridge target, so both stores come out the same on
  // every run.
  std::mt19937 rng(7);
  auto conn = store::checkout_connection(store);
  if (!conn.ok()) std::abort();
  // All chunks, edges and bridges go in under one BEGIN ... COMMIT. Any failed step aborts the
  // process instead of leaving a half-filled store in use.
  if (!(*conn)->exec("BEGIN").ok()) std::abort();
  auto chunk =
      (*conn)->prepare_uncached("INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, 0)");
  auto edge = (*conn)->prepare_uncached(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at,"
      " task_tag, outcome_polarity) VALUES (?1, ?2, 'caused', ?3, ?4, ?4, ?5, ?6)");
  if (!chunk.ok() || !edge.ok()) std::abort();
  const char* polarities[] = {"positive", "negative", "mixed"};
  std::vector<std::pair<int, int>> bridges;
  // Each text is n vocabulary words followed by a fixed tail. Decisions end in "step", and
  // outcomes of edges with i divisible by 3 end in "error seen", which the broad 'error' query
  // later matches.
  auto text = [&](int n, const char* extra) {
    std::string t;
    for (int k = 0; k < n; ++k) t += word(rng() % vocabulary) + " ";
    return t + extra;
  };
  for (int i = 0; i < edges; ++i) {
    const std::string d = fmt::format("d{}", i), o = fmt::format("o{}", i);
    chunk->bind(1, d).bind(2, text(6, "step"));
    if (!chunk->run().ok()) std::abort();
    chunk->reset();
    chunk->bind(1, o).bind(2, text(6, i % 3 == 0 ? "error seen" : "done"));
    if (!chunk->run().ok()) std::abort();
    chunk->reset();
    // Confidence runs from 0.6 to 0.996, the event time is i times spacing, tags cycle from tag0
    // to tag6, and polarity cycles through positive, negative and mixed with i.
    edge->bind(1, d)
        .bind(2, o)
        .bind(3, 0.6 + 0.4 * (rng() % 100) / 100.0)
        .bind(4, static_cast<int64_t>(i) * spacing)
        .bind(5, fmt::format("tag{}", i % 7))
        .bind(6, polarities[i % 3]);
    if (!edge->run().ok()) std::abort();
    edge->reset();
    // Every fifth edge gets a bridge to a decision 1 to 20 edges later, capped at the last edge.
    // The i + 1 < edges guard keeps the modulus from being zero. With 100000 edges this covers i =
    // 0, 5, …, 99995, giving 20000 bridges. For example, i = edges - 2 can only reach i + 1.
    if (i % 5 == 0 && i + 1 < edges) {
      bridges.emplace_back(i, i + 1 + static_cast<int>(rng() % std::min(20, edges - i - 1)));
    }
  }
  // Bridges go in once both of their chunks exist.
  for (const auto& [from, to] : bridges) {
    // A bridge runs from outcome o<from> to decision d<to>, with confidence 0.9, the tag "bridge",
    // no polarity and the event time of its source edge.
    edge->bind(1, fmt::format("o{}", from))
        .bind(2, fmt::format("d{}", to))
        .bind(3, 0.9)
        .bind(4, static_cast<int64_t>(from) * spacing)
        .bind(5, "bridge")
        .bind_null(6);
    if (!edge->run().ok()) std::abort();
    edge->reset();
  }
  if (!(*conn)->exec("COMMIT").ok()) std::abort();
}

// CPU time of the calling thread only, in milliseconds.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall time, and this thread's CPU time, which a busy machine does not inflate.
struct Stats {
  // p50, p95 and max are wall times. cpu_p50 comes from its own sorted list, so it need not belong
  // to the same run as p50.
  double p50, p95, max, cpu_p50;
};

// Calls f with the run index so each run can vary its query. With 60 runs the p50 is index 30, the
// p95 is index 57 and max is the slowest. runs must be at least 1 for the indexing to work.
template <class F>
Stats measure(int runs, F&& f) {
  std::vector<double> t, cpu;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    f(i);
    cpu.push_back(thread_cpu_ms() - cpu_start);
    t.push_back(ms_since(start));
  }
  std::sort(t.begin(), t.end());
  std::sort(cpu.begin(), cpu.end());
  return {t[t.size() / 2], t[t.size() * 95 / 100], t.back(), cpu[cpu.size() / 2]};
}

// Both databases share one per-process folder, so removing the big store's parent folder at the
// end removes the link store too.
std::string temp_db(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tw-causal-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

}  // namespace

int main() {
  // With no model endpoints and a config path that does not exist, the queries run with no model.
  for (const char* v : {"TARNWICK_LLM_API", "TARNWICK_EMBED_API", "DEEPSEEK_API_KEY"})
    ::unsetenv(v);
  ::setenv("TARNWICK_CONFIG", "/nonexistent-tarnwick-bench/config.json", 1);

  const std::string big = temp_db("big.db");
  auto store = store::open_file(big);
  if (!store.ok()) {
    fmt::print(stderr, "open: {}\n", store.error().to_string());
    return 1;
  }
  auto start = Clock::now();
  // 100000 edges over a 20000-word vocabulary, one time unit apart.
  fill(*store, 100000, 20000, 1);
  fmt::print("store: 100000 decision edges + 20000 bridges, filled in {:.0f} ms\n",
             ms_since(start));
  auto memory = std::make_shared<memory::Memory>(*store, "core");

  // The first query loads the store's chunk text copy; later ones only catch it up.
  start = Clock::now();
  (void)memory::trace_cause_chain(*memory, "warm up", 3, 0.5, 5);
  fmt::print("first trace_cause_chain (loads the chunk text copy): {:.0f} ms\n", ms_since(start));

  // The copy must change nothing: the same chains as matching every chunk text in SQL.
  auto edge_ids = [](const std::vector<store::Chain>& chains) {
    std::vector<int64_t> ids;
    for (const auto& c : chains)
      for (const auto& h : c) ids.push_back(h.edge_id);
    return ids;
  };
  for (int i = 0; i < 20; ++i) {
    // Query 0 is the broad 'error'. The rest are word(i * 37), the same words the first 20 timed
    // runs use.
    const std::string q = i == 0 ? "error" : word(static_cast<uint32_t>(i * 37));
    auto fast = store::query_cause_chains(*store, q, 3, 0.5);
    auto slow = store::query_cause_chains_scan(*store, q, 3, 0.5);
    if (!fast.ok() || !slow.ok() || edge_ids(*fast) != edge_ids(*slow)) {
      fmt::print(stderr, "chains through the copy differ from the scan for '{}'\n", q);
      return 1;
    }
  }
  const int kRuns = 60;
  auto scan = measure(kRuns, [&](int i) {
    (void)store::query_cause_chains_scan(*store, word(static_cast<uint32_t>(i * 37)), 3, 0.5);
  });
  fmt::print("query_cause_chains with a full LIKE scan (reference): p50 {:.2f} ms\n", scan.p50);
  auto trace = measure(kRuns, [&](int i) {
    auto text = memory::trace_cause_chain(*memory, word(static_cast<uint32_t>(i * 37)), 3, 0.5, 5);
    // A reply starting with the cross mark counts as a failed query and aborts the bench.
    if (text.rfind("❌", 0) == 0) std::abort();
  });
  fmt::print(
      "trace_cause_chain depth 3: p50 {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms, cpu p50 {:.2f} ms\n",
      trace.p50, trace.p95, trace.max, trace.cpu_p50);
  auto broad =
      measure(10, [&](int) { (void)memory::trace_cause_chain(*memory, "error", 3, 0.5, 5); });
  fmt::print("trace_cause_chain depth 3, 'error' (1/3 of outcomes): p50 {:.2f} ms\n", broad.p50);

  start = Clock::now();
  // The BM25 index is warmed separately so its one-time cost is printed on its own instead of
  // being folded into the first intervention sample.
  if (!store::warm_causal_bm25_index(*store).ok()) return 1;
  fmt::print("BM25 index warm-up: {:.0f} ms (once per store)\n", ms_since(start));
  auto intervention = measure(kRuns, [&](int i) {
    // Two-word queries built from word(i * 53) and word(i * 7).
    auto text = memory::intervention_query(
        *memory, word(static_cast<uint32_t>(i * 53)) + " " + word(static_cast<uint32_t>(i * 7)),
        std::nullopt, 3, 5);
    if (text.rfind("❌", 0) == 0) std::abort();
  });
  fmt::print(
      "intervention_query depth 3 (bm25 seeds): p50 {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms, cpu "
      "p50 {:.2f} ms\n",
      intervention.p50, intervention.p95, intervention.max, intervention.cpu_p50);
  auto keyword = measure(20, [&](int i) {
    (void)memory::intervention_query(*memory, fmt::format("zz{}", i), std::nullopt, 3, 5);
  });
  fmt::print(
      "intervention_query depth 3 (no seed found, keyword scan): p50 {:.2f} ms, cpu p50 {:.2f} "
      "ms\n",
      keyword.p50, keyword.cpu_p50);
  // Releases the Memory before the second store is built.
  memory.reset();

  const std::string small = temp_db("link.db");
  auto link_store = store::open_file(small);
  if (!link_store.ok()) return 1;
  // 10000 edges drawn from only 300 words, twenty time units apart. The small vocabulary makes
  // texts share many words, which is what the linker's overlap scan looks for.
  fill(*link_store, 10000, 300, 20);
  std::ostringstream out;
  start = Clock::now();
  auto counters = chain_linker::link_store(*link_store, small, out);
  const double link_ms = ms_since(start);
  if (!counters.ok()) {
    fmt::print(stderr, "link: {}\n", counters.error().to_string());
    return 1;
  }
  fmt::print(
      "chain linker over {} edges: {:.0f} ms ({} overlap links, {} bridges, {} self-loops)\n",
      counters->edges_scanned, link_ms, counters->text_overlap_links, counters->bridges_created,
      counters->self_loops_skipped);

  std::error_code ec;
  // Set TW_BENCH_KEEP to keep the databases. The error_code overload keeps a failed removal from
  // throwing.
  if (!std::getenv("TW_BENCH_KEEP"))
    std::filesystem::remove_all(std::filesystem::path(big).parent_path(), ec);
  return 0;
}
