// Synthetic agent memories for the live benches: a Zipf vocabulary "tok0" … "tok19999" with five
// common words mixed in, decisions of 8 words and outcomes of 10, recorded as an agent would.
// Header-only; single-threaded use.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/memory/memory.hpp"
#include "core/memory/ops/warm_caches.hpp"
#include "core/store/decisions.hpp"
#include "core/store/pool.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::bench {

inline constexpr size_t kVocabulary = 20000;
inline const std::array<std::string_view, 5> kCommonWords = {"service", "deploy", "config",
                                                             "latency", "update"};

class Zipf {
 public:
  explicit Zipf(size_t n) : cdf_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
    for (auto& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto at = std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
    return std::min(static_cast<size_t>(at), cdf_.size() - 1);
  }

 private:
  std::vector<double> cdf_;
};

inline std::string token(size_t rank) { return fmt::format("tok{}", rank); }

// `words` words, each a common word with probability 0.12, else a Zipf-drawn token.
inline std::string sentence(std::mt19937_64& rng, const Zipf& zipf, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    if (rng() % 100 < 12) {
      s += kCommonWords[rng() % kCommonWords.size()];
    } else {
      s += token(zipf(rng));
    }
  }
  return s;
}

struct Decision {
  std::string decision;
  std::string outcome;
};

inline Decision next_decision(std::mt19937_64& rng, const Zipf& zipf) {
  return {sentence(rng, zipf, 8), sentence(rng, zipf, 10)};
}

// Records `edges` decisions straight through the store (no graph, no upkeep), for the part of a
// store that existed before the measured process opened it.
inline bool fill_store(const std::string& path, size_t edges, std::mt19937_64& rng,
                       const Zipf& zipf) {
  auto opened = store::open_file(path);
  if (!opened.ok()) {
    fmt::print(stderr, "open failed: {}\n", opened.error().to_string());
    return false;
  }
  for (size_t i = 0; i < edges; ++i) {
    const Decision d = next_decision(rng, zipf);
    auto written = store::record_decision_full(*opened, d.decision, d.outcome, "caused",
                                               0.4 + static_cast<double>(rng() % 60) / 100.0,
                                               "bench", "bench", 1700000000 + static_cast<int64_t>(i),
                                               "neutral", std::nullopt, std::nullopt);
    if (!written.ok()) {
      fmt::print(stderr, "write failed: {}\n", written.error().to_string());
      return false;
    }
  }
  return true;
}

struct Figures {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

inline Figures percentiles(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  // Nearest rank: the smallest value with at least q of the samples at or below it, so that the
  // p99 of 100 samples is the second slowest, not the slowest.
  const auto at = [&](double q) {
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(ms.size()) - 1e-9));
    return ms[std::min(ms.size() - 1, rank == 0 ? 0 : rank - 1)];
  };
  return {at(0.50), at(0.99), ms.back()};
}

// No model service, no config file: every bench runs BM25 only.
inline void offline_environment() {
  ::unsetenv("TARNWICK_EMBED_API");
  ::unsetenv("TARNWICK_LLM_API");
  ::unsetenv("DEEPSEEK_API_KEY");
  ::setenv("TARNWICK_NO_LLM_POLARITY", "1", 1);
  ::setenv("TARNWICK_CONFIG", "/nonexistent-tarnwick-bench/config.json", 1);
}

// Opens the store as a server would: a Memory with its prewarm (graph, then read caches) started.
inline std::shared_ptr<memory::Memory> open_memory(const std::string& path) {
  auto opened = store::open_file(path);
  if (!opened.ok()) {
    fmt::print(stderr, "open failed: {}\n", opened.error().to_string());
    return nullptr;
  }
  auto m = std::make_shared<memory::Memory>(std::move(*opened), "core");
  memory::spawn_prewarm(m, &memory::warm_read_caches);
  return m;
}

// Milliseconds until the prewarm thread has let go of the Memory (at most ten minutes).
inline double wait_for_prewarm(const std::shared_ptr<memory::Memory>& m) {
  const clock::Timer t;
  for (int i = 0; i < 120000 && m.use_count() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return t.elapsed_ms();
}

}  // namespace tarnwick::bench
