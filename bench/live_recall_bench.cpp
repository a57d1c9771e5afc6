// An agent's life in one process: a server opens a store, records decisions and calls
// search_memory once every 20 writes; then the same file is opened afresh and asked the same
// queries. Prints recall p50/p99 per query class for the writing process and the fresh one, the
// write rate with and without the interleaved recalls, and the first recall after open.
//
// The fresh process then asks the same queries once more, each after as much wall time of other
// work as the writing process spent on the 20 writes before it: touching random cache lines of a
// large buffer. That run ("cold") recalls with the CPU caches as cold as the writes leave them,
// and so tells a recall slowed by what the writes did to the store's structures from one slowed
// by caches that any work between two recalls empties.
//
// The store up to `size - live` edges is written beforehand (cached under build/live-bench/);
// the last `live` edges are recorded by the measured process (default: all of them up to 20000).
//
//   live_recall_bench [--live N] [--rounds R] [sizes...]   e.g. live_recall_bench 10000 100000
//   (--rounds R lives each size's life R times over, with other queries each time, and then prints
//    every class's figures pooled over the rounds: 50-100 calls per class in one life leave a p99
//    that is one or two calls)
//   live_recall_bench --reopen FILE [rounds [class]]   only the fresh process, on a kept store
//   (LIVE_RECALL_BENCH_DUMP=file writes every answer of that run there, to compare two builds;
//    LIVE_RECALL_BENCH_TIMES=file each query's time, class and text)
//   (LIVE_RECALL_BENCH_PERF=writing|fresh:CTL:ACK[:CLASSES] turns `perf record -D -1 --control
//    fifo:CTL,ACK` on around that process's measured recalls only, of the classes numbered in
//    CLASSES if given (e.g. 024), so the two profiles can be compared)
//   (LIVE_RECALL_BENCH_TRACE=F prints, for every measured recall slower than F times its class's
//    p50, where its time went: the phases of TW_PHASE_TRACE, the thread's CPU time, page faults,
//    context switches, and the log restarts since the previous recall)
#include <fmt/format.h>

#include <algorithm>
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
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "bench/agent_store.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/record_decision.hpp"
#include "core/memory/ops/search_memory.hpp"
#include "core/memory/ops/warm_caches.hpp"
#include "core/util/clock.hpp"
#include "core/util/phase_trace.hpp"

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

// What one recall's thread did besides its wall time; filled only when tracing.
struct CallTrace {
  phase_trace::Totals phases;
  double cpu_ms = 0;
  long minflt = 0;
  long majflt = 0;
  long vcsw = 0;
  long ivcsw = 0;
  uint64_t restarts = 0;  // log restarts since the previous recall
  uint64_t checkpoints = 0;  // checkpoints the thread ran during the call
  bool rebuilding = false;   // a graph rebuild thread ran at the call's start or end
};

double trace_factor() {
  static const double f = [] {
    const char* v = std::getenv("LIVE_RECALL_BENCH_TRACE");
    return v == nullptr ? 0.0 : std::strtod(v, nullptr);
  }();
  return f;
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Brackets one call: the phase totals start from zero, and the thread's counters are read
// before and after.
class CallTracer {
 public:
  explicit CallTracer(const memory::Memory& m) : m_(m) {
    if (trace_factor() <= 0) return;
    phase_trace::reset();
    rebuilding_ = m.rebuild_running.load();
    runs_ = m.store.pool->checkpointer ? m.store.pool->checkpointer->runs() : 0;
    ::getrusage(RUSAGE_THREAD, &before_);
    cpu_ = thread_cpu_ms();
  }
  CallTrace finish(uint64_t& restarts_seen) const {
    CallTrace t;
    if (trace_factor() <= 0) return t;
    t.cpu_ms = thread_cpu_ms() - cpu_;
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    t.phases = phase_trace::totals();
    t.minflt = after.ru_minflt - before_.ru_minflt;
    t.majflt = after.ru_majflt - before_.ru_majflt;
    t.vcsw = after.ru_nvcsw - before_.ru_nvcsw;
    t.ivcsw = after.ru_nivcsw - before_.ru_nivcsw;
    const auto& cp = m_.store.pool->checkpointer;
    const uint64_t restarts = cp ? cp->restarts() : 0;
    t.restarts = restarts - restarts_seen;
    restarts_seen = restarts;
    t.checkpoints = cp ? cp->runs() - runs_ : 0;
    t.rebuilding = rebuilding_ || m_.rebuild_running.load();
    return t;
  }

 private:
  const memory::Memory& m_;
  rusage before_{};
  double cpu_ = 0;
  bool rebuilding_ = false;
  uint64_t runs_ = 0;
};

// Spends `ms` of wall time writing to random cache lines of a buffer far larger than the CPU's
// caches, as other work between two recalls would.
void disturb_caches(double ms) {
  static std::vector<uint64_t> buffer(size_t{256} << 20 >> 3, 1);  // 256 MiB, faulted in once
  static uint64_t x = 0x9E3779B97F4A7C15ull;
  constexpr size_t kWordsPerLine = 64 / sizeof(uint64_t);
  const size_t lines = buffer.size() / kWordsPerLine;
  const clock::Timer t;
  do {
    for (int k = 0; k < 4096; ++k) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      buffer[(x % lines) * kWordsPerLine] += x;
    }
  } while (t.elapsed_ms() < ms);
}

struct Timed {
  size_t cls;
  std::string query;
  double ms;
  CallTrace trace;
};

std::string phase_line(const CallTrace& t) {
  std::string out;
  for (size_t p = 0; p < phase_trace::kPhaseCount; ++p) {
    if (t.phases.calls[p] == 0) continue;
    const double ms = static_cast<double>(t.phases.ns[p]) / 1e6;
    if (ms < 0.02) continue;
    out += fmt::format(" {}={:.2f}", phase_trace::name(static_cast<phase_trace::Phase>(p)), ms);
    if (t.phases.calls[p] > 1) out += fmt::format("/{}", t.phases.calls[p]);
  }
  return out;
}

// The calls slower than trace_factor() times their class's p50, with where their time went,
// and the call at the p50 of each class for comparison.
void print_slow(size_t size, const char* who, const std::vector<Timed>& runs) {
  if (trace_factor() <= 0) return;
  std::map<size_t, std::vector<double>> by_class;
  for (const auto& r : runs) by_class[r.cls].push_back(r.ms);
  std::map<size_t, double> p50;
  for (const auto& [cls, ms] : by_class) p50[cls] = bench::percentiles(ms).p50;
  // The thread's own CPU time per call: stalls off the CPU (preemption, waits) leave it alone.
  std::map<size_t, std::vector<double>> cpu_by_class;
  for (const auto& r : runs) cpu_by_class[r.cls].push_back(r.trace.cpu_ms);
  for (const auto& [cls, ms] : cpu_by_class) {
    const auto f = bench::percentiles(ms);
    fmt::print("{:>8} edges  {:<8} {:<16} thread CPU p50 {:7.2f} ms  p99 {:7.2f} ms ({:.1f}x)\n",
               size, who, classes()[cls].name, f.p50, f.p99, f.p99 / f.p50);
  }
  const auto line = [&](const char* tag, size_t i, const Timed& r) {
    fmt::print("{:>8} edges  {:<8} {} {:<16} #{:<4} {:7.2f} ms ({:4.1f}x p50) cpu {:6.2f} "
               "minflt {} majflt {} cs {}+{} restarts {} ckpt {}{} |{}\n",
               size, who, tag, classes()[r.cls].name, i, r.ms, r.ms / p50[r.cls], r.trace.cpu_ms,
               r.trace.minflt, r.trace.majflt, r.trace.vcsw, r.trace.ivcsw, r.trace.restarts,
               r.trace.checkpoints, r.trace.rebuilding ? " REBUILD" : "", phase_line(r.trace));
  };
  std::map<size_t, bool> shown;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Timed& r = runs[i];
    if (!shown[r.cls] && r.ms == p50[r.cls]) {
      shown[r.cls] = true;
      line("p50 ", i, r);
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].ms >= trace_factor() * p50[runs[i].cls]) line("SLOW", i, runs[i]);
  }
}

void print_table(size_t size, const char* who, const std::vector<Timed>& runs) {
  std::map<size_t, std::vector<double>> by_class;
  for (const auto& r : runs) by_class[r.cls].push_back(r.ms);
  for (const auto& [cls, ms] : by_class) {
    const auto f = bench::percentiles(ms);
    fmt::print("{:>8} edges  {:<8} {:<16} n={:<5} p50 {:7.2f} ms  p99 {:7.2f} ms  max {:7.2f} ms\n",
               size, who, classes()[cls].name, ms.size(), f.p50, f.p99, f.max);
  }
}

// One size's figures pooled over the rounds.
struct Pooled {
  std::vector<Timed> writing;
  std::vector<Timed> fresh;
  std::vector<Timed> cold;  // the fresh process with caches disturbed before each recall
  double mixed_write_ms = 0;
  size_t mixed_writes = 0;
  double alone_write_ms = 0;
  size_t alone_writes = 0;
};

bool run(size_t size, size_t live, size_t round, Pooled& pooled) {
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
  std::mt19937_64 queries(9 + round);
  std::vector<Timed> live_runs;
  double mixed_write_ms = 0;
  size_t mixed_writes = 0;
  double alone_write_ms = 0;
  size_t alone_writes = 0;
  {
    auto m = open_memory(path);
    if (!m) return false;
    PerfGate perf("writing");
    uint64_t restarts_seen = 0;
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
      const CallTracer tracer(*m);
      const clock::Timer t;
      (void)memory::search_memory(*m, q);
      const double ms = t.elapsed_ms();
      CallTrace trace = tracer.finish(restarts_seen);
      if (measured) perf.off();
      if (measured) live_runs.push_back({cls, std::move(q), ms, trace});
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
  print_slow(size, "writing", live_runs);
  fmt::print("{:>8} edges  write rate: {:.0f}/s with a recall every {} writes, {:.0f}/s alone "
             "(recall time excluded)\n",
             size, 1000.0 * static_cast<double>(mixed_writes) / mixed_write_ms, kWritesPerQuery,
             1000.0 * static_cast<double>(alone_writes) / alone_write_ms);
  pooled.mixed_write_ms += mixed_write_ms;
  pooled.mixed_writes += mixed_writes;
  pooled.alone_write_ms += alone_write_ms;
  pooled.alone_writes += alone_writes;
  pooled.writing.insert(pooled.writing.end(), live_runs.begin(), live_runs.end());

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
    uint64_t restarts_seen = 0;
    for (const auto& r : live_runs) {
      perf.on(r.cls);
      const CallTracer tracer(*m);
      const clock::Timer t;
      (void)memory::search_memory(*m, r.query);
      const double ms = t.elapsed_ms();
      CallTrace trace = tracer.finish(restarts_seen);
      perf.off();
      fresh_runs.push_back({r.cls, r.query, ms, trace});
    }
    print_table(size, "fresh", fresh_runs);
    print_slow(size, "fresh", fresh_runs);
    pooled.fresh.insert(pooled.fresh.end(), fresh_runs.begin(), fresh_runs.end());

    // The same queries with the caches as cold as 20 writes leave them.
    const double gap_ms =
        mixed_write_ms / static_cast<double>(std::max<size_t>(1, mixed_writes)) * kWritesPerQuery;
    std::vector<Timed> cold_runs;
    for (const auto& r : live_runs) {
      disturb_caches(gap_ms);
      const clock::Timer t;
      (void)memory::search_memory(*m, r.query);
      cold_runs.push_back({r.cls, r.query, t.elapsed_ms(), {}});
    }
    fmt::print("{:>8} edges  cold: the fresh process, {:.1f} ms of other work before each recall\n",
               size, gap_ms);
    print_table(size, "cold", cold_runs);
    pooled.cold.insert(pooled.cold.end(), cold_runs.begin(), cold_runs.end());
  }
  return true;
}

// Per class over every round: p50 in both processes and their ratio, the writing process's p99
// against its p50, and the p50 of the fresh process with cold caches with its ratio.
void print_pooled(size_t size, size_t rounds, const Pooled& pooled) {
  std::map<size_t, std::vector<double>> writing;
  std::map<size_t, std::vector<double>> fresh;
  std::map<size_t, std::vector<double>> cold;
  for (const auto& r : pooled.writing) writing[r.cls].push_back(r.ms);
  for (const auto& r : pooled.fresh) fresh[r.cls].push_back(r.ms);
  for (const auto& r : pooled.cold) cold[r.cls].push_back(r.ms);
  fmt::print("{:>8} edges  pooled over {} rounds (writing | fresh):\n", size, rounds);
  for (const auto& [cls, ms] : writing) {
    const auto w = bench::percentiles(ms);
    const auto f = bench::percentiles(fresh[cls]);
    const auto c = bench::percentiles(cold[cls]);
    fmt::print("{:>8} edges  {:<16} n={:<5} p50 {:7.2f} | {:7.2f} ms ({:4.2f}x)  p99 {:7.2f} | "
               "{:7.2f} ms  writing p99/p50 {:4.1f}  cold p50 {:7.2f} ms ({:4.2f}x)\n",
               size, classes()[cls].name, ms.size(), w.p50, f.p50, w.p50 / f.p50, w.p99, f.p99,
               w.p99 / w.p50, c.p50, w.p50 / c.p50);
  }
  fmt::print("{:>8} edges  pooled write rate: {:.0f}/s with a recall every {} writes, {:.0f}/s "
             "alone\n",
             size, 1000.0 * static_cast<double>(pooled.mixed_writes) / pooled.mixed_write_ms,
             kWritesPerQuery,
             1000.0 * static_cast<double>(pooled.alone_writes) / pooled.alone_write_ms);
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
  std::FILE* times = nullptr;
  if (const char* file = std::getenv("LIVE_RECALL_BENCH_TIMES")) times = std::fopen(file, "w");
  for (size_t i = 0; i < rounds * classes().size(); ++i) {
    const size_t cls = i % classes().size();
    std::string q = classes()[cls].make(queries);
    if (only && cls != *only) continue;
    const clock::Timer t;
    const std::string answer = memory::search_memory(*m, q);
    runs.push_back({cls, q, t.elapsed_ms(), {}});
    if (dump != nullptr) fmt::print(dump, "== {}\n{}\n", q, answer);
    if (times != nullptr) fmt::print(times, "{:.3f}\t{}\t{}\n", runs.back().ms, cls, q);
  }
  if (dump != nullptr) std::fclose(dump);
  if (times != nullptr) std::fclose(times);
  print_table(0, "fresh", runs);
  return 0;
}

int main(int argc, char** argv) {
  bench::offline_environment();
  if (trace_factor() > 0) ::setenv("TW_PHASE_TRACE", "1", 1);
  if (argc >= 3 && std::string(argv[1]) == "--reopen") {
    std::optional<size_t> only;
    if (argc >= 5) only = std::strtoull(argv[4], nullptr, 10);
    return reopen(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 50, only);
  }
  size_t live = 20000;
  size_t rounds = 1;
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--live" && i + 1 < argc) {
      live = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else {
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  for (size_t n : sizes) {
    Pooled pooled;
    for (size_t round = 0; round < rounds; ++round) {
      if (rounds > 1) fmt::print("{:>8} edges  round {} of {}\n", n, round + 1, rounds);
      if (!run(n, live, round, pooled)) return 1;
    }
    if (rounds > 1) print_pooled(n, rounds, pooled);
  }
  return 0;
}
