// Unified recall with BM25 only (no embedding service, no graph) over synthetic stores of 10k,
// 100k and 1M causal edges whose texts mix a Zipf-distributed vocabulary with a few common words.
// Prints p50/p99 per query class, the first-query (index build) time and the plain scan's time.
// Stores are generated once and cached under build/recall-bench/.
//
//   recall_bench [sizes...]      e.g. recall_bench 10000 100000 1000000
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/memory/memory.hpp"
#include "core/ops/unified_recall.hpp"
#include "core/store/causal_bm25.hpp"
#include "core/store/pool.hpp"
#include "core/store/token_index.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;

namespace {

// Number of Zipf ranks, 0 to 29999, that the texts draw from.
constexpr size_t kVocabulary = 30000;
constexpr int kWordsPerText = 6;
const std::vector<std::string> kCommon = {"service", "deploy", "config", "latency", "update"};

std::string word(size_t rank) {
  // Letters only, so every word is one token: base-26 spelling of the rank.
  std::string w = "q";
  // Digits come least significant first, and the do-while writes one even for rank 0: rank 0 gives
  // "qa", 26 gives "qab", 27 gives "qbb".
  do {
    w.push_back(static_cast<char>('a' + rank % 26));
    rank /= 26;
  } while (rank);
  return w;
}

// Samples ranks from 0 to n-1, where rank i has weight 1/(i+1). For n = 30000 the weights sum to
// about 10.9, so rank 0 is drawn about 9% of the time.
class Zipf {
 public:
  explicit Zipf(size_t n) : cdf_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
    // After normalising, the last entry is sum/sum, exactly 1.0. Since u is below 1, lower_bound
    // always lands inside the table.
    for (auto& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

// Six Zipf words, then each kCommon word is appended independently when rng()%10 is 0. Common
// words only ever come from here, because every Zipf word starts with "q".
std::string text(std::mt19937_64& rng, const Zipf& zipf) {
  std::string s;
  for (int i = 0; i < kWordsPerText; ++i) {
    if (i) s += ' ';
    s += word(zipf(rng));
  }
  // Each common word appears in about a fifth of the texts.
  for (const auto& c : kCommon) {
    if (rng() % 10 == 0) s += " " + c;
  }
  return s;
}

// Builds the whole store in one immediate transaction with seed 42, so a given size always yields
// the same data. Edge i joins chunks d{i} and o{i}, each indexed for BM25, with confidence
// (rng()%100)/100 and event time 1700000000+i.
bool generate(const std::string& path, size_t edges) {
  auto opened = store::open_file(path);
  if (!opened.ok()) {
    fmt::print(stderr, "open failed: {}\n", opened.error().to_string());
    return false;
  }
  auto conn = store::checkout_connection(*opened);
  if (!conn.ok()) return false;
  auto tx = store::Transaction::begin_immediate(**conn);
  if (!tx.ok()) return false;
  std::mt19937_64 rng(42);
  const Zipf zipf(kVocabulary);
  auto chunk = (*conn)->prepare_uncached(
      "INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, 1700000000)");
  auto edge = (*conn)->prepare_uncached(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, "
      "discovered_at) VALUES (?1, ?2, 'caused', ?3, 'bench', ?4, ?4)");
  if (!chunk.ok() || !edge.ok()) return false;
  for (size_t i = 0; i < edges; ++i) {
    const std::string d = fmt::format("d{}", i);
    const std::string o = fmt::format("o{}", i);
    // The braced list is evaluated left to right, so d's text is drawn before o's.
    for (const auto& [id, t] : {std::pair{d, text(rng, zipf)}, std::pair{o, text(rng, zipf)}}) {
      chunk->reset();
      chunk->bind(1, id).bind(2, t);
      if (!chunk->run().ok() || !store::index_chunk(**conn, id, t).ok()) return false;
    }
    edge->reset();
    edge->bind(1, d).bind(2, o).bind(3, static_cast<double>(rng() % 100) / 100.0);
    edge->bind(4, static_cast<int64_t>(1700000000 + i));
    if (!edge->run().ok()) return false;
  }
  return tx->commit().ok();
}

struct Figures {
  double p50 = 0;
  double p99 = 0;
};

// Sorts a copy and picks index floor(q·n), capped at n-1. With 300 samples, p50 is element 150 and
// p99 is element 297; with 5 samples, p50 is element 2.
Figures percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.50), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  ::unsetenv("TARNWICK_EMBED_API");
  ::unsetenv("TARNWICK_LLM_API");
  ::setenv("TARNWICK_CONFIG", "/nonexistent-tarnwick-bench/config.json", 1);

  const std::filesystem::path dir = "build/recall-bench";
  std::filesystem::create_directories(dir);
  for (size_t n : sizes) {
    const std::string path = (dir / fmt::format("store-{}.db", n)).string();
    if (!std::filesystem::exists(path)) {
      const clock::Timer t;
      // Built under another name so an interrupted run never leaves a half store behind.
      const std::string partial = path + ".partial";
      std::filesystem::remove(partial);
      if (!generate(partial, n)) {
        fmt::print(stderr, "could not generate {}\n", path);
        return 1;
      }
      std::filesystem::rename(partial, path);
      fmt::print("generated {} edges in {:.1f} s\n", n, t.elapsed_ms() / 1000);
    }
    auto opened = store::open_file(path);
    if (!opened.ok()) return 1;
    auto memory = std::make_shared<memory::Memory>(*opened, "core");
    {
      // The graph is left out: a failed first build makes hybrid retrieval decline for good.
      std::lock_guard lock(memory->graph_mu);
      memory->graph.state = memory::GraphState::kFailed;
    }

    // The generator is reseeded for each size, so every store size gets the same query sequence.
    std::mt19937_64 rng(9);
    // Mid-frequency words skip the 200 most frequent ranks and take ranks 200 to 1999.
    const auto mid = [&] { return word(200 + rng() % 1800); };
    const auto common = [&] { return kCommon[rng() % kCommon.size()]; };
    struct Class {
      const char* name;
      std::function<std::string()> make;
    };
    // The generators capture rng by reference, so every query made advances the one shared
    // sequence.
    const std::vector<Class> classes = {
        {"mid-frequency", [&] { return mid() + " " + mid(); }},
        {"common+mid", [&] { return common() + " " + mid(); }},
        {"common words", [&] { return common() + " " + common(); }},
    };

    const clock::Timer first;
    // Timed apart and its result discarded, so the one-time cost stays out of the per-class
    // percentiles.
    ops::unified_recall(*memory, "service " + mid(), std::nullopt, std::nullopt, 10);
    fmt::print("{:>8} edges  first recall (builds the postings index): {:.0f} ms\n", n,
               first.elapsed_ms());
    for (const auto& c : classes) {
      std::vector<double> ms;
      for (int i = 0; i < 300; ++i) {
        const std::string q = c.make();
        const clock::Timer t;
        auto trace = ops::unified_recall(*memory, q, std::nullopt, std::nullopt, 10);
        ms.push_back(t.elapsed_ms());
        // A mode other than "bm25" is reported on stderr, but its time is still counted.
        if (trace.mode != "bm25") fmt::print(stderr, "unexpected mode {}\n", trace.mode);
      }
      const auto f = percentiles(ms);
      fmt::print("{:>8} edges  {:<14} unified recall p50 {:7.2f} ms  p99 {:7.2f} ms\n", n, c.name,
                 f.p50, f.p99);
    }
    std::vector<double> scan;
    for (int i = 0; i < 5; ++i) {
      const clock::Timer t;
      (void)store::search_causal_bm25_scan(memory->store, std::nullopt, common() + " " + mid(), 20);
      scan.push_back(t.elapsed_ms());
    }
    fmt::print("{:>8} edges  plain scan of one common-word query (for scale): p50 {:.0f} ms\n", n,
               percentiles(scan).p50);
  }
  return 0;
}
