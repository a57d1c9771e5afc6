// An agent's life in one process: a server opens a store, records decisions and calls
// search_memory once every 20 writes; then the same file is opened afresh and asked the same
// queries. Prints recall p50/p99 per query class for the writing process and the fresh one, the
// write rate with and without the interleaved recalls, and the first recall after open.
//
// The store up to `size - live` edges is written beforehand (cached under build/live-bench/);
// the last `live` edges are recorded by the measured process (default: all of them up to 20000).
//
//   live_recall_bench [--live N] [sizes...]      e.g. live_recall_bench 10000 100000
//   live_recall_bench --reopen FILE [rounds [class]]   only the fresh process, on a kept store
//   (LIVE_RECALL_BENCH_DUMP=file writes every answer of that run there, to compare two builds)
//   (LIVE_RECALL_BENCH_PERF=writing|fresh:CTL:ACK[:CLASSES] turns `perf record -D -1 --control
//    fifo:CTL,ACK` on around that process's measured recalls only, of the classes numbered in
//    CLASSES if given (e.g. 024), so the two profiles can be compared)
//   (LIVE_RECALL_BENCH_CPU=1 adds each class's p50 of the recalling thread's own CPU time, which
//    tells a slower recall apart from one that waited for the process's other threads)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "bench/agent_store.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/search_memory.hpp"
#include "core/memory/ops/warm_caches.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;
using bench::open_memory;
using bench::wait_for_prewarm;

namespace {

constexpr size_t kWritesPerQuery = 20;

struct QueryClass {
  const char* name;
  std::function<std::string(std::mt19937_64&)> make;
};

const std::vector<QueryClass>& classes() {
  static const std::vector<QueryClass> all = {
      {"2 rare tokens",
       [](std::mt19937_64& r) {
         return bench::token(10000 + r() % 10000) + " " + bench::token(10000 + r() % 10000);
       }},
      {"common + top-50",
       [](std::mt19937_64& r) {
         return std::string(bench::kCommonWords[r() % 5]) + " " + bench::token(r() % 50);
       }},
      {"2 mid tokens",
       [](std::mt19937_64& r) {
         return bench::token(200 + r() % 1800) + " " + bench::token(200 + r() % 1800);
       }},
      {"short prefix",
       [](std::mt19937_64& r) { return bench::token(1 + r() % 9); }},
      {"miss",
       [](std::mt19937_64& r) {
         static const char* const kMisses[] = {"customers saw wrong prices",
                                               "quarterly audit of vendor invoices",
                                               "zzz unknown words here"};
         return std::string(kMisses[r() % 3]);
       }},
  };
  return all;
}

// Switches a waiting perf record on and off through its control fifos; inert when not asked for.
class PerfGate {
 public:
  explicit PerfGate(std::string_view phase) {
    const char* spec = std::getenv("LIVE_RECALL_BENCH_PERF");
    if (spec == nullptr) return;
    const std::string s = spec;
    const size_t a = s.find(':');
    const size_t b = a == std::string::npos ? a : s.find(':', a + 1);
    if (b == std::string::npos || s.substr(0, a) != phase) return;
    const size_t c = s.find(':', b + 1);
    if (c != std::string::npos) classes_ = s.substr(c + 1);
    ctl_ = ::open(s.substr(a + 1, b - a - 1).c_str(), O_WRONLY);
    ack_ = ::open(s.substr(b + 1, c == std::string::npos ? c : c - b - 1).c_str(), O_RDONLY);
  }
  ~PerfGate() {
    if (ctl_ >= 0) ::close(ctl_);
    if (ack_ >= 0) ::close(ack_);
  }
  PerfGate(const PerfGate&) = delete;
  PerfGate& operator=(const PerfGate&) = delete;
  void on(size_t cls) {
    active_ = classes_.empty() || classes_.find(static_cast<char>('0' + cls)) != std::string::npos;
    if (active_) send("enable\n");
  }
  void off() {
    if (active_) send("disable\n");
    active_ = false;
  }

 private:
  void send(const char* cmd) {
    if (ctl_ < 0 || ack_ < 0) return;
    if (::write(ctl_, cmd, std::strlen(cmd)) < 0) return;
    char buf[16];
    (void)::read(ack_, buf, sizeof buf);
  }
  int ctl_ = -1;
  int ack_ = -1;
  std::string classes_;
  bool active_ = false;
};

struct Timed {
  size_t cls;
  std::string query;
  double ms;
  double cpu_ms = 0;
};

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void print_table(size_t size, const char* who, const std::vector<Timed>& runs) {
  std::map<size_t, std::vector<double>> by_class;
  std::map<size_t, std::vector<double>> cpu_by_class;
  for (const auto& r : runs) {
    by_class[r.cls].push_back(r.ms);
    cpu_by_class[r.cls].push_back(r.cpu_ms);
  }
  const bool cpu = std::getenv("LIVE_RECALL_BENCH_CPU") != nullptr;
  for (const auto& [cls, ms] : by_class) {
    const auto f = bench::percentiles(ms);
    fmt::print("{:>8} edges  {:<8} {:<16} n={:<5} p50 {:7.2f} ms  p99 {:7.2f} ms  max {:7.2f} ms",
               size, who, classes()[cls].name, ms.size(), f.p50, f.p99, f.max);
    if (cpu) fmt::print("  cpu p50 {:7.2f} ms", bench::percentiles(cpu_by_class[cls]).p50);
    fmt::print("\n");
  }
}

bool run(size_t size, size_t live) {
  live = std::min(live, size);
  const std::filesystem::path dir = "build/live-bench";
  std::filesystem::create_directories(dir);
  const size_t base_edges = size - live;
  const std::string base = (dir / fmt::format("base-{}.db", base_edges)).string();
  const bench::Zipf zipf(bench::kVocabulary);
  if (base_edges > 0 && !std::filesystem::exists(base)) {
    const clock::Timer t;
    const std::string partial = base + ".partial";
    std::filesystem::remove(partial);
    std::mt19937_64 rng(42);
    if (!bench::fill_store(partial, base_edges, rng, zipf)) return false;
    std::filesystem::rename(partial, base);
    fmt::print("generated a base store of {} edges in {:.1f} s\n", base_edges,
               t.elapsed_ms() / 1000);
  }
  const std::string path = (dir / fmt::format("live-{}.db", size)).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  if (base_edges > 0) std::filesystem::copy_file(base, path);

  std::mt19937_64 writes(7 + size);
  std::mt19937_64 queries(9);
  std::vector<Timed> live_runs;
  double mixed_write_ms = 0;
  size_t mixed_writes = 0;
  double alone_write_ms = 0;
  size_t alone_writes = 0;
  {
    auto m = open_memory(path);
    if (!m) return false;
    PerfGate perf("writing");
    fmt::print("{:>8} edges  writing process: prewarm done {:.0f} ms after open\n", size,
               wait_for_prewarm(m));
    for (size_t i = 0; i < live; ++i) {
      const auto d = bench::next_decision(writes, zipf);
      const clock::Timer w;
      (void)memory::record_decision(*m, d.decision, d.outcome, "caused", "bench");
      // The second half of the run shows the state after many writes since open.
      const bool measured = i >= live / 2;
      if (measured) {
        mixed_write_ms += w.elapsed_ms();
        ++mixed_writes;
      }
      if ((i + 1) % kWritesPerQuery != 0) continue;
      const size_t cls = (i / kWritesPerQuery) % classes().size();
      std::string q = classes()[cls].make(queries);
      if (measured) perf.on(cls);
      const double cpu0 = thread_cpu_ms();
      const clock::Timer t;
      (void)memory::search_memory(*m, q);
      const double ms = t.elapsed_ms();
      const double cpu = thread_cpu_ms() - cpu0;
      if (measured) perf.off();
      if (measured) live_runs.push_back({cls, std::move(q), ms, cpu});
    }
    // Writes alone, as many as the measured half, for the write rate.
    for (size_t i = 0; i < std::max<size_t>(1, live / 2); ++i) {
      const auto d = bench::next_decision(writes, zipf);
      const clock::Timer w;
      (void)memory::record_decision(*m, d.decision, d.outcome, "caused", "bench");
      alone_write_ms += w.elapsed_ms();
      ++alone_writes;
    }
  }
  print_table(size, "writing", live_runs);
  fmt::print("{:>8} edges  write rate: {:.0f}/s with a recall every {} writes, {:.0f}/s alone "
             "(recall time excluded)\n",
             size, 1000.0 * static_cast<double>(mixed_writes) / mixed_write_ms, kWritesPerQuery,
             1000.0 * static_cast<double>(alone_writes) / alone_write_ms);

  // A first query that names rare words, in a process of its own: it reads the few edges it
  // touches while the prewarm thread builds.
  {
    auto m = open_memory(path);
    if (!m) return false;
    std::mt19937_64 rare(11);
    const std::string q = classes()[0].make(rare);
    const clock::Timer first;
    (void)memory::search_memory(*m, q);
    fmt::print("{:>8} edges  fresh process: first recall right after open, 2 rare tokens {:.0f} "
               "ms\n",
               size, first.elapsed_ms());
    (void)wait_for_prewarm(m);
  }

  // The same file in a fresh process, same queries.
  {
    auto m = open_memory(path);
    if (!m) return false;
    const clock::Timer first;
    (void)memory::search_memory(*m, "service tok100");
    fmt::print("{:>8} edges  fresh process: first recall right after open, common + top-50 {:.0f} "
               "ms\n",
               size, first.elapsed_ms());
    fmt::print("{:>8} edges  fresh process: prewarm done {:.0f} ms after the first recall\n",
               size, wait_for_prewarm(m));
    const clock::Timer first_built;
    (void)memory::search_memory(*m, "deploy tok5");
    fmt::print("{:>8} edges  fresh process: first recall on the built graph {:.0f} ms\n", size,
               first_built.elapsed_ms());
    std::vector<Timed> fresh_runs;
    PerfGate perf("fresh");
    for (const auto& r : live_runs) {
      perf.on(r.cls);
      const double cpu0 = thread_cpu_ms();
      const clock::Timer t;
      (void)memory::search_memory(*m, r.query);
      const double ms = t.elapsed_ms();
      const double cpu = thread_cpu_ms() - cpu0;
      perf.off();
      fresh_runs.push_back({r.cls, r.query, ms, cpu});
    }
    print_table(size, "fresh", fresh_runs);
  }
  return true;
}

}  // namespace

// The fresh-process half alone, `rounds` queries of every class, for profiling.
int reopen(const std::string& path, size_t rounds, std::optional<size_t> only) {
  auto m = open_memory(path);
  if (!m) return 1;
  fmt::print("prewarm done {:.0f} ms after open\n", wait_for_prewarm(m));
  std::mt19937_64 queries(9);
  std::vector<Timed> runs;
  std::FILE* dump = nullptr;
  if (const char* file = std::getenv("LIVE_RECALL_BENCH_DUMP")) dump = std::fopen(file, "w");
  for (size_t i = 0; i < rounds * classes().size(); ++i) {
    const size_t cls = i % classes().size();
    std::string q = classes()[cls].make(queries);
    if (only && cls != *only) continue;
    const double cpu0 = thread_cpu_ms();
    const clock::Timer t;
    const std::string answer = memory::search_memory(*m, q);
    const double ms = t.elapsed_ms();
    runs.push_back({cls, q, ms, thread_cpu_ms() - cpu0});
    if (dump != nullptr) fmt::print(dump, "== {}\n{}\n", q, answer);
  }
  if (dump != nullptr) std::fclose(dump);
  print_table(0, "fresh", runs);
  return 0;
}

int main(int argc, char** argv) {
  bench::offline_environment();
  if (argc >= 3 && std::string(argv[1]) == "--reopen") {
    std::optional<size_t> only;
    if (argc >= 5) only = std::strtoull(argv[4], nullptr, 10);
    return reopen(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 50, only);
  }
  size_t live = 20000;
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--live" && i + 1 < argc) {
      live = std::strtoull(argv[++i], nullptr, 10);
    } else {
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  for (size_t n : sizes) {
    if (!run(n, live)) return 1;
  }
  return 0;
}
