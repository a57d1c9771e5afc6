// Graph benchmark: builds a store of N causal edges (default 100000) in a temp folder, then
// prints the load time, the memory the loaded graph keeps, and spreading-activation latency from
// 5 seeds. Usage: graph_bench [edges]
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/hippocampus/load.hpp"
#include "core/hippocampus/seeds.hpp"
#include "core/hippocampus/spread.hpp"
#include "core/hippocampus/validate.hpp"
#include "core/store/pool.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;

namespace {

size_t heap_in_use() { return mallinfo2().uordblks; }

// The word count is uniform over [lo, hi] inclusive, so words(rng, vocab, 5, 12) yields 5 to 12
// space-separated vocabulary entries.
std::string words(std::mt19937_64& rng, const std::vector<std::string>& vocab, int lo, int hi) {
  std::uniform_int_distribution<int> len(lo, hi);
  std::uniform_int_distribution<size_t> pick(0, vocab.size() - 1);
  std::string s;
  for (int i = 0, n = len(rng); i < n; ++i) {
    if (i) s += ' ';
    s += vocab[pick(rng)];
  }
  return s;
}

// std::exit ends the process, so the must helpers below never return a failed value.
void die(const Error& e) {
  fmt::print(stderr, "error: {}\n", e.to_string());
  std::exit(1);
}

// Unwraps a Result or ends the process through die, which keeps the setup code free of error
// branches.
template <class T>
T must(Result<T> r) {
  if (!r.ok()) die(r.error());
  return std::move(r).value();
}

void must(const Status& s) {
  if (!s.ok()) die(s.error());
}

// Decisions with 2-3 outcomes each, tagged edges, live facts and co-occurrence links.
void fill(const store::CausalStore& store, size_t edges) {
  // A fixed seed makes every run build the same store for the same edge count.
  std::mt19937_64 rng(42);
  std::vector<std::string> vocab;
  // Tokens take the form "w{i}x{(i*7919)%97}": i=1 gives 7919 % 97 = 62, so "w1x62".
  for (int i = 0; i < 6000; ++i) vocab.push_back(fmt::format("w{}x{}", i, (i * 7919) % 97));
  auto conn = must(store::checkout_connection(store));
  // All inserts share one immediate transaction, committed at the end of fill.
  auto tx = must(store::Transaction::begin_immediate(conn.conn()));
  auto chunk = must(conn->prepare_uncached(
      "INSERT INTO chunks (id, text, created_at, q_value) VALUES (?1, ?2, ?3, 0.5)"));
  auto edge = must(conn->prepare_uncached(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
      "discovered_at, task_tag, valid_to) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7)"));
  // "caused" appears twice, so rel(rng) picks it two times in five.
  const char* relations[] = {"caused", "caused", "enabled", "prevented", "no_effect"};
  std::uniform_real_distribution<double> conf(0.3, 1.0);
  std::uniform_int_distribution<int> rel(0, 4), tag(0, 49), outcomes(2, 3), dead(0, 19);
  size_t made = 0;
  int64_t t = 1600000000;
  // Each decision gets a fresh timestamp and 2 to 3 outcomes. The inner loop also stops when made
  // reaches edges, so the last decision can end with fewer outcomes, even a single one.
  for (size_t d = 0; made < edges; ++d) {
    const std::string did = fmt::format("d{}", d);
    // A statement is bound, run, then reset before its next use, and each bind replaces the
    // previous row's values.
    must(chunk.bind(1, did).bind(2, words(rng, vocab, 5, 12)).bind(3, ++t).run());
    chunk.reset();
    for (int k = outcomes(rng); k > 0 && made < edges; --k, ++made) {
      const std::string oid = fmt::format("o{}", made);
      must(chunk.bind(1, oid).bind(2, words(rng, vocab, 4, 10)).bind(3, t).run());
      chunk.reset();
      // Outcomes share their decision's timestamp t, which serves as both event_time and
      // discovered_at (?5).
      edge.bind(1, did).bind(2, oid).bind(3, relations[rel(rng)]).bind(4, conf(rng)).bind(5, t);
      edge.bind(6, fmt::format("task{}", tag(rng)));
      // dead is uniform over 0..19, so about one edge in 20 gets valid_to = t + 1 and the rest
      // keep a NULL valid_to.
      if (dead(rng) == 0) {
        edge.bind(7, t + 1);
      } else {
        edge.bind_null(7);
      }
      must(edge.run());
      edge.reset();
    }
  }
  // Fact keys cycle through the 6000 vocabulary words. Above 300000 edges (6000 facts) keys
  // repeat, and OR IGNORE lets a rejected duplicate pass without failing fill.
  auto fact = must(conn->prepare_uncached(
      "INSERT OR IGNORE INTO agent_facts (key, value, scope, confidence, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 0.8, 1, 1)"));
  const char* scopes[] = {"user", "session", "agent", "task:task7"};
  for (size_t i = 0; i < edges / 50; ++i) {
    must(fact.bind(1, vocab[i % vocab.size()])
             .bind(2, words(rng, vocab, 3, 6))
             .bind(3, scopes[i % 4])
             .run());
    fact.reset();
  }
  auto co = must(conn->prepare_uncached(
      "INSERT OR IGNORE INTO cooccurrence_edges (from_id, to_id, weight, updated_at) "
      "VALUES (?1, ?2, 0.2, 1)"));
  // Co-occurrence links join random existing outcome ids o0..o{edges-1}. Self-links and repeated
  // pairs can be drawn, and OR IGNORE absorbs any the table refuses.
  std::uniform_int_distribution<size_t> any(0, edges - 1);
  for (size_t i = 0; i < edges / 20; ++i) {
    must(co.bind(1, fmt::format("o{}", any(rng))).bind(2, fmt::format("o{}", any(rng))).run());
    co.reset();
  }
  must(tx.commit());
}

// Nearest-rank percentile on index p*(n-1), truncated: 3 loads at p=0.5 give index 1, the middle;
// 300 spreads at p=0.95 give 284.05, so index 284.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-graph-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl in place, which is why tmpl is a mutable string.
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  {
    auto store = must(store::open_file((dir / "causal.db").string()));
    clock::Timer fill_timer;
    fill(store, edges);
    fmt::print("store: {} causal edges written in {:.0f} ms\n", edges, fill_timer.elapsed_ms());

    std::vector<double> loads;
    // Three timed loads whose graphs are freed at once, so the heap measurement below sees only
    // the graph that is kept.
    for (int i = 0; i < 3; ++i) {
      clock::Timer t;
      auto g = must(hippocampus::load_graph(store));
      loads.push_back(t.elapsed_ms());
    }
    // The heap in use before and after one load approximates what the loaded graph keeps.
    const size_t before = heap_in_use();
    auto g = must(hippocampus::load_graph(store));
    const size_t after = heap_in_use();
    fmt::print("load_graph: best {:.0f} ms, median {:.0f} ms ({} nodes, {} row edges)\n",
               *std::min_element(loads.begin(), loads.end()), percentile(loads, 0.5), g.node_count,
               g.edge_count());
    // Scaled to 100k edges: 40 MB over 200000 edges prints 20 MB per 100k.
    const double mb = static_cast<double>(after - before) / (1024.0 * 1024.0);
    fmt::print("graph memory: {:.1f} MB ({:.1f} MB per 100k causal edges)\n", mb,
               mb * 100000.0 / static_cast<double>(edges));

    std::mt19937_64 rng(7);
    std::uniform_int_distribution<uint32_t> node(0, static_cast<uint32_t>(g.node_count - 1));
    std::vector<double> spread;
    size_t activated = 0;
    for (int i = 0; i < 300; ++i) {
      std::vector<uint32_t> seeds;
      for (int k = 0; k < 5; ++k) seeds.push_back(node(rng));
      clock::Timer t;
      // The final argument is false here and true in the reverse runs below, which the output
      // labels as learning.
      auto r = hippocampus::spread_activation(g, seeds, hippocampus::Direction::kForward, false);
      spread.push_back(t.elapsed_ms());
      // Activated node counts are summed over the 300 runs and averaged when printed.
      activated += r.size();
    }
    fmt::print(
        "spread_activation (5 seeds, forward): p50 {:.3f} ms, p95 {:.3f} ms, "
        "{:.1f} nodes activated on average\n",
        percentile(spread, 0.5), percentile(spread, 0.95), static_cast<double>(activated) / 300.0);

    std::vector<double> learning;
    for (int i = 0; i < 100; ++i) {
      std::vector<uint32_t> seeds;
      for (int k = 0; k < 5; ++k) seeds.push_back(node(rng));
      clock::Timer t;
      (void)hippocampus::spread_activation(g, seeds, hippocampus::Direction::kReverse, true);
      learning.push_back(t.elapsed_ms());
    }
    fmt::print("spread_activation (5 seeds, reverse, learning): p50 {:.3f} ms\n",
               percentile(learning, 0.5));

    std::vector<double> seeding;
    for (int i = 0; i < 20; ++i) {
      clock::Timer t;
      // The query is a token prefix such as "w26x" for i=2, which vocabulary tokens like "w26x..."
      // begin with.
      auto s = hippocampus::find_seed_nodes(g, fmt::format("w{}x", i * 13), std::nullopt);
      seeding.push_back(t.elapsed_ms());
    }
    fmt::print("find_seed_nodes: p50 {:.2f} ms\n", percentile(seeding, 0.5));

    clock::Timer vt;
    // At most 2000 edges are validated, fewer if the graph holds fewer, and the elapsed time is
    // divided by that count.
    const uint32_t validated = std::min<uint32_t>(2000, static_cast<uint32_t>(g.edge_count()));
    for (uint32_t p = 0; p < validated; ++p) (void)hippocampus::validate_edge(g, p);
    fmt::print("validate_edge: {:.3f} ms per edge over {} edges\n", vt.elapsed_ms() / validated,
               validated);
  }
  // The error_code overload keeps a failed cleanup from throwing at exit.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
