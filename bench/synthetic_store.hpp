// Synthetic stores for the consolidation and drift benchmarks: decision texts from a Zipf
// vocabulary with a few common words (as the recall benchmark), 20 task tags, mixed sources and
// outcomes, a share of exact duplicates, facts, invalidated edges and influence lists.
#pragma once

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/store/backup.hpp"
#include "core/store/pool.hpp"
#include "core/store/transaction.hpp"

namespace tarnwick::bench {

// Parameters read by generate_store; each share is a per-edge probability compared against one
// uniform draw, except fact_share, which is multiplied by edges (100000 × 0.1 = 10000 facts).
// `now` is the reference Unix time, and every generated timestamp lies within 60 days before it.
struct SyntheticShape {
  size_t edges = 100000;
  double fact_share = 0.1;         // facts per edge
  double duplicate_share = 0.02;   // edges that repeat an earlier edge's chunks
  double invalidated_share = 0.0;  // edges written already retired
  double influenced_share = 0.0;   // edges citing earlier edges
  int64_t now = 1'800'000'000;
};

// Maps a rank to "q" followed by its base-26 digits, least significant first: rank 0 → "qa", rank
// 27 → "qbb". Each rank gets its own word, and all of them start with "q", so none equals one of
// the common words added in text().
inline std::string zipf_word(size_t rank) {
  std::string w = "q";
  do {
    w.push_back(static_cast<char>('a' + rank % 26));
    rank /= 26;
  } while (rank);
  return w;
}

// Holds the normalized cumulative weights 1/(i+1); text() samples each word by inverse CDF. For
// n=3 the weights 1, 0.5, 0.333 sum to 1.833, giving cdf 0.545, 0.818, 1.0, so a draw u=0.6 picks
// index 1, "qb".
class ZipfWords {
 public:
  explicit ZipfWords(size_t n) : cdf_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
    // Dividing by the total makes the last entry 1, so draws in [0,1) land inside the table.
    for (auto& c : cdf_) c /= sum;
  }
  std::string text(std::mt19937_64& rng, int words) const {
    static const char* const kCommon[] = {"service", "deploy", "config", "latency", "update"};
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      // lower_bound finds the first cumulative weight at or above u, which is the sampled rank.
      s += zipf_word(static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) -
                                         cdf_.begin()));
    }
    // Each common word is appended independently with probability 1/10 after the Zipf words, so a
    // text has between `words` and `words + 5` words.
    for (const char* c : kCommon) {
      if (rng() % 10 == 0) s += std::string(" ") + c;
    }
    return s;
  }

 private:
  std::vector<double> cdf_;
};

// Writes the store at `path` (which must not exist) in one transaction.
inline bool generate_store(const std::string& path, const SyntheticShape& shape) {
  // Any failed step returns false at once; commit is reached only after every row is written.
  auto opened = store::open_file(path);
  if (!opened.ok()) return false;
  auto conn = store::checkout_connection(*opened);
  if (!conn.ok()) return false;
  auto tx = store::Transaction::begin_immediate(**conn);
  if (!tx.ok()) return false;
  // The fixed seed makes repeated runs with the same shape draw the same sequence.
  std::mt19937_64 rng(42);
  const ZipfWords words(30000);
  static const char* const kOutcomes[] = {"build failed on the runner", "tests passed",
                                          "deployed fine", "timeout in staging",
                                          "latency improved", "crash after upgrade", "done"};
  static const char* const kSources[] = {"llm_inferred", "temporal", "rule", "user_feedback"};
  // A repeated chunk id is skipped instead of failing the transaction.
  auto chunk = (*conn)->prepare_uncached(
      "INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)");
  // ?5 fills both event_time and discovered_at; the relation is always 'caused'.
  auto edge = (*conn)->prepare_uncached(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time, "
      "discovered_by, discovered_at, last_accessed_at, valid_to, influenced_by) "
      "VALUES (?1, ?2, 'caused', ?3, ?4, ?5, ?6, ?5, ?7, ?8, ?9)");
  auto fact = (*conn)->prepare_uncached(
      "INSERT INTO agent_facts (key, value, scope, source, confidence, created_at, updated_at) "
      "VALUES (?1, ?2, 'agent', 'bench', ?3, ?4, ?4)");
  if (!chunk.ok() || !edge.ok() || !fact.ok()) return false;
  std::uniform_real_distribution<double> unit(0, 1);
  // The seven outcome chunks o0..o6 are written first so every edge's to_id names an existing
  // chunk.
  for (size_t i = 0; i < 7; ++i) {
    chunk->reset();
    chunk->bind(1, fmt::format("o{}", i)).bind(2, kOutcomes[i]).bind(3, shape.now - 86400 * 60);
    if (!chunk->run().ok()) return false;
  }
  // decision_of[i] is always an original edge index, because a duplicate copies the stored entry
  // of the edge it picks; chains of duplicates therefore resolve to the first decision.
  std::vector<size_t> decision_of;
  for (size_t i = 0; i < shape.edges; ++i) {
    const int64_t at = shape.now - static_cast<int64_t>(rng() % (86400 * 60));
    size_t d = i;
    // With probability duplicate_share, reuse the decision of a random earlier edge; for i=5 the
    // pick is one of edges 0..4.
    if (i > 0 && unit(rng) < shape.duplicate_share) d = decision_of[rng() % i];
    decision_of.push_back(d);
    if (d == i) {
      chunk->reset();
      chunk->bind(1, fmt::format("d{}", i)).bind(2, words.text(rng, 6)).bind(3, at);
      if (!chunk->run().ok()) return false;
    }
    // A duplicate takes outcome d % 7, so all duplicates of one decision share one outcome: d=9 →
    // o2.
    const size_t outcome = d == i ? rng() % 7 : d % 7;
    edge->reset();
    edge->bind(1, fmt::format("d{}", d)).bind(2, fmt::format("o{}", outcome));
    // Confidence lies in [0.1, 0.95); tags run tag0..tag19.
    edge->bind(3, 0.1 + 0.85 * unit(rng)).bind(4, fmt::format("tag{}", rng() % 20));
    edge->bind(5, at).bind(6, kSources[rng() % 4]);
    // About one edge in five gets a last_accessed_at within the last 20 days; the rest get NULL.
    if (rng() % 5 == 0) {
      edge->bind(7, shape.now - static_cast<int64_t>(rng() % (86400 * 20)));
    } else {
      edge->bind_null(7);
    }
    if (unit(rng) < shape.invalidated_share) {
      edge->bind(8, at + 3600);
    } else {
      edge->bind_null(8);
    }
    // The i > 10 guard keeps rng() % i away from zero; both listed numbers fall in 1..i.
    if (i > 10 && unit(rng) < shape.influenced_share) {
      edge->bind(9, fmt::format("[{}, {}]", 1 + rng() % i, 1 + rng() % i));
    } else {
      edge->bind_null(9);
    }
    if (!edge->run().ok()) return false;
  }
  // The fact count is truncated toward zero.
  const auto facts = static_cast<size_t>(static_cast<double>(shape.edges) * shape.fact_share);
  for (size_t i = 0; i < facts; ++i) {
    fact->reset();
    // Keys are two Zipf words and may repeat across facts; the trailing index keeps each value
    // distinct.
    fact->bind(1, words.text(rng, 2)).bind(2, fmt::format("{} {}", words.text(rng, 3), i));
    fact->bind(3, 0.1 + 0.8 * unit(rng));
    fact->bind(4, shape.now - static_cast<int64_t>(rng() % (86400 * 60)));
    if (!fact->run().ok()) return false;
  }
  return tx->commit().ok();
}

// The generated store, made once and cached under `dir`.
inline std::string cached_store(const std::filesystem::path& dir, const std::string& name,
                                const SyntheticShape& shape) {
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  // An existing file is returned as is, whatever shape it was made with, so callers must use a
  // different name per shape.
  if (std::filesystem::exists(path)) return path;
  const std::string partial = path + ".partial";
  // Leftovers of an interrupted earlier run, including SQLite's WAL and shared-memory side files,
  // are cleared before regenerating.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(partial + suffix);
  if (!generate_store(partial, shape)) return {};
  // The final name appears only after generation has completed; an empty string tells the caller
  // the store could not be made.
  if (!store::backup_file_to(partial, path).ok()) return {};
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(partial + suffix);
  return path;
}

inline double peak_rss_mib() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace tarnwick::bench
