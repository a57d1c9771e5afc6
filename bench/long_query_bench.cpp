// Every tool that takes free text, fed queries of 10 to 20,000 tokens over a synthetic store of
// causal edges (default 100k), facts and patterns, with the graph built and no model. A long
// query must cost little more than a short one: the figures to watch are the ratio of the
// 3,000-token time to the 10-token time and the 20,000-token time. search_memory is also timed
// with the graph left out (recall's fallback pipeline). The base store is generated once under
// build/long-query-bench/ and copied for every run.
//
// Before each timed call the store is let settle: the bookkeeping earlier calls left buffered is
// written, and the checkpoint thread finishes with the log they wrote (waiting at most
// kSettleMaxMs), so that a cell measures the call itself rather than its predecessor's log. The
// write tools are then timed once more with their calls back to back, as a busy writer sees
// them; those calls come after the whole table and their answers are not recorded.
//
//   long_query_bench [edges] [repeats] [tool] [tokens]   defaults: 100000 7, every tool and length
//
// With LONG_QUERY_BENCH_ANSWERS=<file> every answer of the table is written there, to compare
// two builds.
//
// Last, trace_cause and trace_cause_chain are timed with descriptions of a pasted-log size: 40 KB
// of Cyrillic words (SQLite's LIKE takes the pattern), 60 KB of them and 60,000 '_' (longer than
// LIKE accepts, matched by the store's own matcher). The 60 KB time should stay within three
// times the 40 KB time plus 20 ms. `long_query_bench 19300 5 "long descriptions"` runs only
// these over a store of about 10k decisions.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/memory/causal.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/counterfactual.hpp"
#include "core/memory/ops/record_fact.hpp"
#include "core/memory/ops/remember.hpp"
#include "core/memory/ops/search_causal.hpp"
#include "core/memory/ops/search_facts.hpp"
#include "core/memory/ops/search_memory.hpp"
#include "core/memory/ops/trace_cause.hpp"
#include "core/store/facts.hpp"
#include "core/store/meta_edges.hpp"
#include "core/store/pool.hpp"
#include "core/store/token_index.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;

namespace {

constexpr size_t kVocabulary = 30000;
const std::vector<std::string> kCommon = {"service", "deploy", "config", "latency", "update"};
const std::vector<std::string> kStop = {"the", "and", "of", "to", "is", "a", "in"};

std::string word(size_t rank) {
  std::string w = "q";
  do {
    w.push_back(static_cast<char>('a' + rank % 26));
    rank /= 26;
  } while (rank);
  return w;
}

class Zipf {
 public:
  explicit Zipf(size_t n) : cdf_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
    for (auto& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

std::string text(std::mt19937_64& rng, const Zipf& zipf, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += word(zipf(rng));
  }
  for (const auto& c : kCommon) {
    if (rng() % 10 == 0) s += " " + c;
  }
  return s;
}

bool generate(const std::string& path, size_t edges) {
  auto opened = store::open_file(path);
  if (!opened.ok()) return false;
  std::mt19937_64 rng(42);
  const Zipf zipf(kVocabulary);
  {
    auto conn = store::checkout_connection(*opened);
    if (!conn.ok()) return false;
    auto tx = store::Transaction::begin_immediate(**conn);
    if (!tx.ok()) return false;
    auto chunk = (*conn)->prepare_uncached(
        "INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, 1700000000)");
    auto edge = (*conn)->prepare_uncached(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, "
        "event_time, discovered_at, task_tag, outcome_polarity) VALUES (?1, ?2, 'caused', ?3, "
        "?4, ?5, ?5, ?6, ?7)");
    if (!chunk.ok() || !edge.ok()) return false;
    const char* polarities[] = {"positive", "negative", "neutral", "mixed"};
    // Decisions repeat now and then, so chains and counterfactual tallies have material.
    const size_t decisions = std::max<size_t>(1, edges * 2 / 3);
    for (size_t i = 0; i < edges; ++i) {
      const size_t di = rng() % decisions;
      const std::string d = fmt::format("d{}", di);
      const std::string o = fmt::format("o{}", i);
      for (const auto& [id, t] :
           {std::pair{d, text(rng, zipf, 6)}, std::pair{o, text(rng, zipf, 8)}}) {
        chunk->reset();
        chunk->bind(1, id).bind(2, t);
        auto ran = chunk->run();
        if (!ran.ok()) continue;  // a decision chunk already written
        if (!store::index_chunk(**conn, id, t).ok()) return false;
      }
      edge->reset();
      edge->bind(1, d).bind(2, o).bind(3, static_cast<double>(rng() % 100) / 100.0);
      edge->bind(4, i % 7 == 0 ? "distill" : "bench");
      edge->bind(5, static_cast<int64_t>(1700000000 + i)).bind(6, fmt::format("tag{}", i % 20));
      edge->bind(7, polarities[i % 4]);
      if (!edge->run().ok()) return false;
    }
    if (!tx->commit().ok()) return false;
  }
  for (size_t i = 0; i < edges / 10; ++i) {
    if (!store::record_fact(*opened, fmt::format("key{}", i), text(rng, zipf, 5), 0.8, "agent",
                            "bench")
             .ok()) {
      return false;
    }
  }
  for (size_t i = 0; i < 1000; ++i) {
    if (!store::upsert_meta_edge(*opened, fmt::format("d{}", i), fmt::format("d{}", i + 1000),
                                 "similar_to", text(rng, zipf, 4), 0.7, std::nullopt,
                                 std::nullopt, std::nullopt)
             .ok()) {
      return false;
    }
  }
  return true;
}

// n tokens drawn at random from the whole vocabulary, with common and stop words and repeats.
std::string query(std::mt19937_64& rng, size_t n) {
  std::string q;
  for (size_t i = 0; i < n; ++i) {
    if (i) q += ' ';
    const auto r = rng() % 20;
    if (r == 0) {
      q += kCommon[rng() % kCommon.size()];
    } else if (r < 3) {
      q += kStop[rng() % kStop.size()];
    } else {
      q += word(rng() % kVocabulary);
    }
  }
  return q;
}

// About `bytes` bytes of words of Cyrillic letters (two bytes each), which no chunk holds.
std::string cyrillic_description(std::mt19937_64& rng, size_t bytes) {
  static const char* const kLetters[] = {"а", "б", "в", "г", "д", "е", "ж", "з", "и", "к", "л",
                                         "м", "н", "о", "п", "р", "с", "т", "у", "ф", "х", "ц",
                                         "ч", "ш", "щ", "ы", "э", "ю", "я"};
  std::string s;
  while (s.size() < bytes) {
    if (!s.empty()) s += ' ';
    for (size_t n = 3 + rng() % 6; n > 0; --n) s += kLetters[rng() % std::size(kLetters)];
  }
  return s;
}

// CPU time of the calling thread, in ms: on a loaded machine it moves far less than wall time.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

constexpr double kSettleMaxMs = 2000;

// Lets the store come to rest between timed calls (see the top of the file). A check-out outside
// a recall writes what recalls left buffered, as the next call's own check-out would have.
// False when the checkpoint thread was still busy after kSettleMaxMs.
bool settle(const store::CausalStore& s) {
  (void)store::checkout_connection(s);
  const std::shared_ptr<store::Checkpointer>& checkpointer = s.pool->checkpointer;
  if (!checkpointer) return true;
  const clock::Timer t;
  while (!checkpointer->idle()) {
    if (t.elapsed_ms() >= kSettleMaxMs) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

struct Cells {
  std::vector<double> wall;
  std::vector<double> cpu;
};

// One line of wall times and one of the calling thread's CPU times, with the limits' columns
// when every length was timed.
void print_cells(const std::string& name, const Cells& cells) {
  std::string line = fmt::format("{:<30}", name);
  for (double c : cells.wall) line += fmt::format("{:>10.2f}", c);
  std::string cpu_line = fmt::format("{:<30}", "  (cpu of the calling thread)");
  for (double c : cells.cpu) cpu_line += fmt::format("{:>10.2f}", c);
  if (cells.wall.size() < 6) {
    fmt::print("{}\n{}\n", line, cpu_line);
    return;
  }
  const double bound = 3 * cells.wall[0] + 20;
  const double cpu_bound = 3 * cells.cpu[0] + 20;
  fmt::print("{}{:>14.2f}{:>10}\n", line, cells.wall[3] / bound,
             cells.wall[5] <= 250 ? "yes" : "NO");
  fmt::print("{}{:>14.2f}{:>10}\n", cpu_line, cells.cpu[3] / cpu_bound,
             cells.cpu[5] <= 250 ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t repeats = std::max<size_t>(1, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 7);
  const std::string only = argc > 3 ? argv[3] : "";
  const size_t only_length = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
  for (const char* name : {"TARNWICK_EMBED_API", "TARNWICK_LLM_API", "TARNWICK_LLM_KEY",
                           "TARNWICK_EMBED_KEY", "DEEPSEEK_API_KEY"}) {
    ::unsetenv(name);
  }
  ::setenv("TARNWICK_CONFIG", "/nonexistent-tarnwick-bench/config.json", 1);

  const std::filesystem::path dir = "build/long-query-bench";
  std::filesystem::create_directories(dir);
  const std::string base = (dir / fmt::format("base-{}.db", edges)).string();
  if (!std::filesystem::exists(base)) {
    const clock::Timer t;
    const std::string partial = base + ".partial";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(partial + suffix);
    if (!generate(partial, edges)) {
      fmt::print(stderr, "could not generate {}\n", base);
      return 1;
    }
    std::filesystem::rename(partial, base);
    fmt::print("generated {} edges in {:.1f} s\n", edges, t.elapsed_ms() / 1000);
  }
  const std::string work = (dir / "work.db").string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(work + suffix);
  std::filesystem::copy_file(base, work);
  auto opened = store::open_file(work);
  if (!opened.ok()) return 1;

  auto memory = std::make_shared<memory::Memory>(*opened, "core");
  memory::ensure_graph_built(*memory);
  if (!memory::graph_is_built(*memory)) {
    fmt::print(stderr, "graph build failed\n");
    return 1;
  }
  auto fallback = std::make_shared<memory::Memory>(*opened, "core");
  {
    std::lock_guard lock(fallback->graph_mu);
    fallback->graph.state = memory::GraphState::kFailed;
  }
  // First calls build the per-store indexes; they are not what this bench measures.
  (void)memory::search_memory(*memory, "service update");
  (void)memory::search_memory(*fallback, "service update");
  (void)memory::search_facts(*memory, "service update");

  using Tool = std::function<std::string(const std::string&)>;
  size_t writes = 0;
  const std::vector<std::string> write_tools = {"remember (raw)", "record_fact"};
  const std::vector<std::pair<std::string, Tool>> tools = {
      {"search_memory", [&](const std::string& q) { return memory::search_memory(*memory, q); }},
      {"search_memory (no graph)",
       [&](const std::string& q) { return memory::search_memory(*fallback, q); }},
      {"search_causal",
       [&](const std::string& q) { return memory::search_causal(*memory, std::nullopt, q); }},
      {"search_facts", [&](const std::string& q) { return memory::search_facts(*memory, q); }},
      {"search_patterns",
       [&](const std::string& q) { return memory::search_patterns(*memory, q); }},
      {"trace_cause", [&](const std::string& q) { return memory::trace_cause(*memory, q); }},
      {"trace_cause_chain",
       [&](const std::string& q) { return memory::trace_cause_chain(*memory, q); }},
      {"intervention_query",
       [&](const std::string& q) { return memory::intervention_query(*memory, q); }},
      {"counterfactual_query",
       [&](const std::string& q) { return memory::counterfactual_query(*memory, q, q + " x"); }},
      {"reconstruct_lesson",
       [&](const std::string& q) { return memory::reconstruct_lesson(*memory, q); }},
      {"remember (raw)",
       [&](const std::string& q) {
         return memory::remember(*memory, fmt::format("user: {} {}", writes++, q));
       }},
      {"record_fact",
       [&](const std::string& q) {
         return memory::record_fact(*memory, fmt::format("k{} {}", writes++, q), q);
       }},
  };

  std::vector<size_t> lengths = {10, 100, 1000, 3000, 10000, 20000};
  if (only_length > 0) lengths = {only_length};
  // The back-to-back calls get texts of their own: the table's texts again would be stored as
  // near-duplicates of what the table's calls stored, a path of its own.
  const auto make_queries = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<std::string>> out;
    for (size_t n : lengths) {
      out.emplace_back();
      for (size_t r = 0; r < repeats; ++r) out.back().push_back(query(rng, n));
    }
    return out;
  };
  const std::vector<std::vector<std::string>> queries = make_queries(5);
  const std::vector<std::vector<std::string>> back_to_back_queries = make_queries(6);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> answers(nullptr, &std::fclose);
  if (const char* path = std::getenv("LONG_QUERY_BENCH_ANSWERS")) {
    answers.reset(std::fopen(path, "w"));
  }

  const bool table = only.empty() || std::any_of(tools.begin(), tools.end(),
                                                  [&](const auto& t) { return t.first == only; });
  if (table) {
    fmt::print("{} edges, median of {} queries per cell, ms, each call after the store settled\n",
               edges, repeats);
    std::string header = fmt::format("{:<30}", "tool \\ query tokens");
    for (size_t n : lengths) header += fmt::format("{:>10}", n);
    if (lengths.size() < 6) {
      fmt::print("{}\n", header);
    } else {
      fmt::print("{}{:>14}{:>10}\n", header, "3k/(3x10+20)", "20k<=250");
    }
  }
  // Times `tool` on every query of every length; with `settled`, each call after the store came
  // to rest.
  size_t unsettled = 0;  // timed calls the store did not settle before
  const auto time_tool = [&](const std::string& name, const Tool& tool, bool settled,
                             const std::vector<std::vector<std::string>>& texts, std::FILE* out) {
    Cells cells;
    for (size_t li = 0; li < lengths.size(); ++li) {
      std::vector<double> ms;
      std::vector<double> cpu;
      for (const auto& q : texts[li]) {
        if (settled && !settle(memory->store)) ++unsettled;
        const clock::Timer t;
        const double cpu_start = thread_cpu_ms();
        const std::string answer = tool(q);
        ms.push_back(t.elapsed_ms());
        cpu.push_back(thread_cpu_ms() - cpu_start);
        if (answer.empty()) fmt::print(stderr, "{}: empty answer\n", name);
        if (out) fmt::print(out, "== {} {}\n{}\n", name, lengths[li], answer);
      }
      cells.wall.push_back(median(ms));
      cells.cpu.push_back(median(cpu));
    }
    return cells;
  };
  std::vector<std::pair<std::string, const Tool*>> back_to_back;
  for (const auto& [name, tool] : tools) {
    if (!only.empty() && name != only) continue;
    print_cells(name, time_tool(name, tool, true, queries, answers.get()));
    if (std::find(write_tools.begin(), write_tools.end(), name) != write_tools.end()) {
      back_to_back.emplace_back(name, &tool);
    }
  }
  // After the whole table, so that the table's answers do not depend on these writes.
  if (!back_to_back.empty()) {
    fmt::print("write tools again, calls back to back (no settling between them), ms\n");
  }
  for (const auto& [name, tool] : back_to_back) {
    settle(memory->store);
    print_cells(name + ", back-to-back",
                time_tool(name, *tool, false, back_to_back_queries, nullptr));
  }
  if (only.empty() || only == "long descriptions") {
    int64_t decisions = 0;
    if (auto conn = store::checkout_connection(*opened); conn.ok()) {
      auto count = (*conn)->prepare_uncached("SELECT COUNT(DISTINCT from_id) FROM causal_edges");
      if (count.ok() && count->step().ok()) decisions = count->int64_at(0);
    }
    std::mt19937_64 rng(7);
    const std::vector<std::pair<std::string, std::string>> descriptions = {
        {"40 KB Cyrillic", cyrillic_description(rng, 40000)},
        {"60 KB Cyrillic", cyrillic_description(rng, 60000)},
        {"60,000 '_'", std::string(60000, '_')},
    };
    fmt::print("long descriptions, {} decisions, median of {} calls, ms\n", decisions, repeats);
    std::string header = fmt::format("{:<30}", "tool \\ description");
    for (const auto& d : descriptions) header += fmt::format("{:>16}", d.first);
    fmt::print("{}{:>16}\n", header, "60KB<=3x40KB+20");
    for (const auto& [name, tool] : tools) {
      if (name != "trace_cause" && name != "trace_cause_chain") continue;
      Cells cells;
      for (const auto& d : descriptions) {
        std::vector<double> ms;
        std::vector<double> cpu;
        for (size_t r = 0; r < repeats; ++r) {
          if (!settle(memory->store)) ++unsettled;
          const clock::Timer t;
          const double cpu_start = thread_cpu_ms();
          if (tool(d.second).empty()) fmt::print(stderr, "{}: empty answer\n", name);
          ms.push_back(t.elapsed_ms());
          cpu.push_back(thread_cpu_ms() - cpu_start);
        }
        cells.wall.push_back(median(ms));
        cells.cpu.push_back(median(cpu));
      }
      for (const auto& [label, values] : {std::pair{name, &cells.wall},
                                          std::pair{std::string("  (cpu of the calling thread)"),
                                                    &cells.cpu}}) {
        std::string line = fmt::format("{:<30}", label);
        for (double v : *values) line += fmt::format("{:>16.2f}", v);
        const bool within = (*values)[1] <= 3 * (*values)[0] + 20;
        fmt::print("{}{:>16}\n", line, within ? "yes" : "NO");
      }
    }
  }
  if (unsettled > 0) {
    fmt::print(stderr, "{} timed calls began with the checkpoint thread still busy after {} ms\n",
               unsettled, kSettleMaxMs);
  }
  return 0;
}
