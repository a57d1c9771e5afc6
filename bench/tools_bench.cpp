// Every read tool on a large store, as an agent calls them: search_memory, search_causal,
// search_facts, search_patterns, trace_cause, trace_cause_chain, intervention_query,
// counterfactual_query, causal_directory, prediction_report and reconstruct_lesson (no model).
// Queries: texts taken from the store, two tokens that never stand together, words the store
// never saw, a short token that prefixes thousands of others, common words. Prints per tool the
// first call after open and p50/p99/max, in a freshly opened process (after its prewarm) and in
// a process that records a decision between calls (20 writes per call).
//
// Stores are written once and kept under build/tools-bench/.
//
//   tools_bench [sizes...]      e.g. tools_bench 10000 100000
//   TOOLS_BENCH_ONLY=trace_cause,search_causal and TOOLS_BENCH_FRESH_ONLY=1 narrow a run;
//   TOOLS_BENCH_QUERY=tok5 runs that one query (TOOLS_BENCH_REPEATS times, default 3), for a
//   profile of one slow case. TOOLS_BENCH_DUMP=file writes every answer of the fresh process's
//   first round there, to compare two builds.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_store.hpp"
#include "core/memory/causal.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/counterfactual.hpp"
#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/search_causal.hpp"
#include "core/memory/ops/search_facts.hpp"
#include "core/memory/ops/search_memory.hpp"
#include "core/memory/ops/trace_cause.hpp"
#include "core/memory/ops/warm_caches.hpp"
#include "core/store/pool.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;
using bench::open_memory;
using bench::wait_for_prewarm;

namespace {

int repeats() {
  const char* n = std::getenv("TOOLS_BENCH_REPEATS");
  const int parsed = n ? std::atoi(n) : 0;
  return parsed > 0 ? parsed : 3;
}
constexpr size_t kWritesPerCall = 20;

struct Tool {
  const char* name;
  std::function<std::string(memory::Memory&, const std::string&)> call;
};

const std::vector<Tool>& all_tools() {
  static const std::vector<Tool> all = {
      {"search_memory", [](memory::Memory& m, const std::string& q) {
         return memory::search_memory(m, q);
       }},
      {"search_causal", [](memory::Memory& m, const std::string& q) {
         return memory::search_causal(m, std::nullopt, q);
       }},
      {"search_facts", [](memory::Memory& m, const std::string& q) {
         return memory::search_facts(m, q);
       }},
      {"search_patterns", [](memory::Memory& m, const std::string& q) {
         return memory::search_patterns(m, q);
       }},
      {"trace_cause", [](memory::Memory& m, const std::string& q) {
         return memory::trace_cause(m, q);
       }},
      {"trace_cause_chain", [](memory::Memory& m, const std::string& q) {
         return memory::trace_cause_chain(m, q);
       }},
      {"intervention_query", [](memory::Memory& m, const std::string& q) {
         return memory::intervention_query(m, q);
       }},
      {"counterfactual_query", [](memory::Memory& m, const std::string& q) {
         return memory::counterfactual_query(m, q, "roll back " + q);
       }},
      {"causal_directory", [](memory::Memory& m, const std::string&) {
         return memory::causal_directory(m);
       }},
      {"prediction_report", [](memory::Memory& m, const std::string&) {
         return memory::prediction_report(m);
       }},
      {"reconstruct_lesson", [](memory::Memory& m, const std::string& q) {
         return memory::reconstruct_lesson(m, q);
       }},
  };
  return all;
}

// All tools, or those named in TOOLS_BENCH_ONLY (comma-separated), for profiling one of them.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> chosen = [] {
    const char* only = std::getenv("TOOLS_BENCH_ONLY");
    if (only == nullptr) return all_tools();
    std::vector<Tool> some;
    const std::string list = std::string(",") + only + ",";
    for (const auto& t : all_tools()) {
      if (list.find(std::string(",") + t.name + ",") != std::string::npos) some.push_back(t);
    }
    return some;
  }();
  return chosen;
}

// The query classes, plus three phrases cut from stored decisions.
std::vector<std::string> queries(memory::Memory& m) {
  if (const char* one = std::getenv("TOOLS_BENCH_QUERY")) return {one};
  std::vector<std::string> out = {"tok1234 tok77",  "customers saw wrong prices", "tok5",
                                  "tok5 failed",    "deploy service",             "config"};
  auto conn = store::checkout_connection(m.store);
  if (!conn.ok()) return out;
  auto stmt = (*conn)->prepare_uncached(
      "SELECT text FROM chunks WHERE id LIKE 'd%' ORDER BY rowid DESC LIMIT 300");
  if (!stmt.ok()) return out;
  std::vector<std::string> texts;
  while (stmt->step().value_or(false)) texts.emplace_back(stmt->text_view_at(0));
  for (size_t i = 0; i < texts.size() && i < 300; i += 100) {
    // The first three words of a stored decision.
    const std::string& t = texts[i];
    size_t cut = 0;
    for (int w = 0; w < 3 && cut != std::string::npos; ++w) cut = t.find(' ', cut + 1);
    out.push_back(t.substr(0, cut));
  }
  return out;
}

struct Row {
  double first = 0;
  std::vector<double> ms;
  std::string slowest;
  double slowest_ms = 0;
};

void print_rows(size_t size, const char* who, const std::map<std::string, Row>& rows) {
  for (const auto& tool : tools()) {
    const Row& r = rows.at(tool.name);
    const auto f = bench::percentiles(r.ms);
    fmt::print(
        "{:>8} edges  {:<8} {:<21} first {:7.1f} ms  p50 {:7.2f} ms  p99 {:7.2f} ms  max {:7.2f} "
        "ms ({})\n",
        size, who, tool.name, r.first, f.p50, f.p99, f.max, r.slowest);
  }
}

void timed(Row& row, const Tool& tool, memory::Memory& m, const std::string& q,
           std::FILE* dump = nullptr) {
  const clock::Timer t;
  const std::string answer = tool.call(m, q);
  const double ms = t.elapsed_ms();
  if (dump != nullptr) fmt::print(dump, "== {} | {}\n{}\n", tool.name, q, answer);
  row.ms.push_back(ms);
  if (ms > row.slowest_ms) {
    row.slowest_ms = ms;
    row.slowest = q;
  }
}

bool run(size_t size) {
  const std::filesystem::path dir = "build/tools-bench";
  std::filesystem::create_directories(dir);
  const std::string base = (dir / fmt::format("base-{}.db", size)).string();
  const bench::Zipf zipf(bench::kVocabulary);
  if (!std::filesystem::exists(base)) {
    const clock::Timer t;
    const std::string partial = base + ".partial";
    std::filesystem::remove(partial);
    std::mt19937_64 rng(42);
    if (!bench::fill_store(partial, size, rng, zipf)) return false;
    std::filesystem::rename(partial, base);
    fmt::print("generated {} edges in {:.1f} s\n", size, t.elapsed_ms() / 1000);
  }

  // A freshly opened process: the first call of each tool right after open (each tool in a
  // process of its own would be fairer; one process keeps the run short, so later tools find
  // the caches the earlier ones filled), then every query class.
  {
    auto m = open_memory(base);
    if (!m) return false;
    std::map<std::string, Row> rows;
    const clock::Timer first;
    (void)memory::trace_cause(*m, "deploy service");
    fmt::print("{:>8} edges  fresh    trace_cause right after open (prewarm still running): "
               "{:.1f} ms\n",
               size, first.elapsed_ms());
    fmt::print("{:>8} edges  fresh    prewarm done {:.0f} ms after open\n", size,
               wait_for_prewarm(m));
    const auto qs = queries(*m);
    for (const auto& tool : tools()) {
      Row& row = rows[tool.name];
      const clock::Timer t;
      (void)tool.call(*m, "tok5 failed");
      row.first = t.elapsed_ms();
    }
    std::FILE* dump = nullptr;
    if (const char* path = std::getenv("TOOLS_BENCH_DUMP")) dump = std::fopen(path, "w");
    for (int rep = 0; rep < repeats(); ++rep) {
      for (const auto& q : qs) {
        for (const auto& tool : tools()) {
          timed(rows[tool.name], tool, *m, q, rep == 0 ? dump : nullptr);
        }
      }
    }
    if (dump != nullptr) std::fclose(dump);
    print_rows(size, "fresh", rows);
  }

  if (std::getenv("TOOLS_BENCH_FRESH_ONLY") != nullptr) return true;
  // The process that keeps writing, on a copy of the store.
  const std::string path = (dir / fmt::format("writing-{}.db", size)).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  std::filesystem::copy_file(base, path);
  {
    auto m = open_memory(path);
    if (!m) return false;
    wait_for_prewarm(m);
    const auto qs = queries(*m);
    std::mt19937_64 writes(size + 5);
    std::map<std::string, Row> rows;
    bool first_round = true;
    for (int rep = 0; rep < repeats(); ++rep) {
      for (const auto& q : qs) {
        for (const auto& tool : tools()) {
          for (size_t w = 0; w < kWritesPerCall; ++w) {
            const auto d = bench::next_decision(writes, zipf);
            (void)memory::record_decision(*m, d.decision, d.outcome, "caused", "bench");
          }
          Row& row = rows[tool.name];
          if (first_round) {
            const clock::Timer t;
            (void)tool.call(*m, "tok5 failed");
            row.first = t.elapsed_ms();
          }
          timed(row, tool, *m, q);
        }
        first_round = false;
      }
    }
    print_rows(size, "writing", rows);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::offline_environment();
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  for (size_t n : sizes) {
    if (!run(n)) return 1;
  }
  return 0;
}
