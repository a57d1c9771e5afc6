// Store figures: decision writes into a growing store, and BM25 fact search over 100k facts.
// Usage: store_bench [folder [decisions|facts]]   (default: a fresh folder under /tmp, both parts)
// TW_BENCH_WITHOUT=vfs|page_cache|checkpointer (comma-separated) turns layers below SQLite off, to
// weigh each; the decision part also prints the largest size the write-ahead log reached.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/store/decisions.hpp"
#include "core/store/edges.hpp"
#include "core/store/facts.hpp"
#include "core/store/pool.hpp"

using namespace tarnwick;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A vocabulary of made-up words drawn with a Zipf-like skew, as real text is.
class Words {
 public:
  // Word i is spelled from the base-16 digits of i+1, lowest digit first, with one syllable per
  // digit: i=0 gives "lo", and i=16 (x=17) gives "lo" then "lo". Every word is therefore distinct.
  // Weight 1/(i+1)^0.9 makes the first words the most frequent.
  Words(size_t n, uint64_t seed) : rng_(seed) {
    static const char* syll[] = {"ka",  "lo",  "mi",  "ren", "tus", "vo",  "zan", "pe",
                                 "qui", "dor", "sha", "bel", "gri", "nox", "ta",  "wen"};
    for (size_t i = 0; i < n; ++i) {
      std::string w;
      size_t x = i + 1;
      while (x) {
        w += syll[x % 16];
        x /= 16;
      }
      words_.push_back(w);
      weights_.push_back(1.0 / std::pow(static_cast<double>(i + 1), 0.9));
    }
    dist_ = std::discrete_distribution<size_t>(weights_.begin(), weights_.end());
  }
  // Returns a reference into words_, which stays valid for as long as this Words object lives.
  const std::string& pick() { return words_[dist_(rng_)]; }
  std::string phrase(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += pick();
    }
    return s;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<double> weights_;
  std::discrete_distribution<size_t> dist_;
};

// Sums the main file and its write-ahead log; a file that does not exist counts as 0 bytes.
uintmax_t store_bytes(const std::string& path) {
  uintmax_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

// The index i decides every field. The relation and the "build failed" outcome follow i % 4, a
// context is added for odd i, and three consecutive i share one service name. Influences are added
// for multiples of 5 above 10: i=15 gives {14, 8, 1000015}, where the last names an index far
// beyond any recorded decision. The event time rises by one per call. Any failure ends the
// process.
void record(const store::CausalStore& s, Words& w, int64_t i) {
  static const char* relations[] = {"caused", "enabled", "prevented", "no_effect"};
  std::string decision =
      fmt::format("use {} for the {} of service {}", w.phrase(2), w.pick(), i / 3);
  std::string outcome = fmt::format("{} {}", w.phrase(5), i % 4 ? "tests passed" : "build failed");
  std::optional<std::string> context;
  if (i % 2) context = fmt::format("{} cluster {}", w.pick(), i % 5000);
  std::optional<std::vector<int64_t>> influences;
  if (i % 5 == 0 && i > 10) influences = std::vector<int64_t>{i - 1, i - 7, i + 1000000};
  auto r =
      store::record_decision_full(s, decision, outcome, relations[i % 4], 0.7, "bench", "bench",
                                  1'700'000'000 + i, std::nullopt, context, influences);
  if (!r.ok()) {
    fmt::print(stderr, "record failed: {}\n", r.error().to_string());
    std::exit(1);
  }
}

// CPU time of the calling thread (the store's checkpoint thread works beside it).
double cpu_seconds() {
  // RUSAGE_THREAD is Linux-only. User and system time are added together, seconds and microseconds
  // separately.
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bytes this process has sent to storage so far: pages it dirtied, counted again whenever a page
// already written out is dirtied anew. 0 where the kernel does not say.
uint64_t storage_bytes() {
  // Returns 0 when /proc/self/io cannot be opened, which makes every later difference 0 as well.
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return 0;
  char line[128];
  unsigned long long bytes = 0;
  while (std::fgets(line, sizeof line, f)) {
    // sscanf matches only the line that begins with "write_bytes:"; other lines fail the literal
    // match and are skipped.
    if (std::sscanf(line, "write_bytes: %llu", &bytes) == 1) break;
  }
  std::fclose(f);
  return bytes;
}

struct Window {
  double wall;            // decisions per wall-clock second
  double cpu;             // decisions per second of the calling thread's CPU time (the figure
                          // that a busy machine does not distort)
  double storage_bytes;   // bytes sent to storage per decision, the log's and the database's
  // Windows are ordered by wall-clock rate alone, so the median window also supplies the cpu and
  // storage figures printed beside it.
  bool operator<(const Window& o) const { return wall < o.wall; }
};

// Records n decisions starting at next and advances next past them. Each rate is n divided by the
// elapsed time: 3000 decisions in 1.5 s give 2000 per second. With TW_BENCH_VERBOSE set, it also
// prints the system share of the whole process's CPU time so far.
Window measure_decisions(const store::CausalStore& s, Words& w, int64_t& next, int n) {
  auto t = Clock::now();
  double cpu = cpu_seconds();
  const uint64_t stored = storage_bytes();
  for (int k = 0; k < n; ++k) record(s, w, next++);
  double spent = cpu_seconds() - cpu;
  const double wall = seconds_since(t);
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  if (std::getenv("TW_BENCH_VERBOSE")) {
    fmt::print("  (system share of CPU so far: {:.0f}%)\n",
               100.0 * (u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6) /
                   (u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
                    u.ru_stime.tv_usec / 1e6));
  }
  return {n / wall, n / spent, static_cast<double>(storage_bytes() - stored) / n};
}

// Samples the size of the write-ahead log every millisecond while it lives.
class LogWatch {
 public:
  // The thread starts in the member initializer list. It works only because thread_ is declared
  // last, so wal_, done_ and largest_ already exist when run() first reads them.
  explicit LogWatch(std::string wal) : wal_(std::move(wal)), thread_([this] { run(); }) {}
  // Stops the sampler and joins it; the join waits at most about one 1 ms sleep and one file_size
  // call.
  ~LogWatch() {
    done_ = true;
    thread_.join();
  }
  uintmax_t largest() const { return largest_.load(); }

 private:
  void run() {
    while (!done_.load()) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(wal_, ec);
      // The load, compare and store are not one atomic step, but only this thread ever writes
      // largest_.
      if (!ec && size > largest_.load()) largest_ = size;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string wal_;
  std::atomic<bool> done_{false};
  std::atomic<uintmax_t> largest_{0};
  std::thread thread_;
};

// The LogWatch is built before the store opens, so it sees the log from its creation. Being
// declared first, it is destroyed last, which keeps it sampling until the store has closed.
void bench_decisions(const std::string& dir) {
  std::string path = dir + "/decisions.db";
  LogWatch log(path + "-wal");
  auto opened = store::open_file(path);
  if (!opened.ok()) {
    fmt::print(stderr, "open failed: {}\n", opened.error().to_string());
    std::exit(1);
  }
  Words w(20000, 7);
  int64_t next = 0;
  constexpr int kSample = 3000;
  constexpr int kWindows = 3;
  // Each target is first filled up to, then measured with three windows of 3000. The second fill
  // therefore starts at 19,000, and the figure labelled 100,000 covers decisions 100,000 to
  // 108,999.
  for (int64_t target : {int64_t{10'000}, int64_t{100'000}}) {
    auto t = Clock::now();
    int64_t filled = next;
    while (next < target) record(*opened, w, next++);
    if (next > filled) {
      fmt::print("filled to {} edges: {:.0f} decisions/s\n", next,
                 (next - filled) / seconds_since(t));
    }
    // Three windows back to back; the median keeps a passing hiccup of the machine's disk from
    // deciding the figure.
    std::vector<Window> windows;
    for (int k = 0; k < kWindows; ++k)
      windows.push_back(measure_decisions(*opened, w, next, kSample));
    std::sort(windows.begin(), windows.end());
    std::string each;
    for (const Window& win : windows) each += fmt::format(" {:.0f}", win.wall);
    // After sorting three windows, index 1 is the median by wall-clock rate.
    const Window& mid = windows[windows.size() / 2];
    fmt::print(
        "record_decision_full at {} edges: {:.0f} decisions/s ({:.0f} per CPU second of the "
        "caller, {:.0f} KiB to storage per decision), median of {} windows of {} (each:{})\n",
        target, mid.wall, mid.cpu, mid.storage_bytes / 1024, kWindows, kSample, each);
    fmt::print("largest write-ahead log so far: {} bytes ({:.2f} MiB)\n", log.largest(),
               static_cast<double>(log.largest()) / (1 << 20));
  }
  auto edges = *store::count_edges(*opened);
  {
    // Fold the whole log in (waiting out a checkpoint the store's own thread may be running),
    // so the file size is the data's.
    auto conn = store::checkout_connection(*opened);
    // Tries a truncating checkpoint up to 100 times, 50 ms apart (about 5 s in all). If every
    // attempt fails, the size printed below still includes the log.
    for (int i = 0; i < 100; ++i) {
      if (sqlite3_wal_checkpoint_v2((*conn)->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                    nullptr) == SQLITE_OK) {
        break;
      }
      ::usleep(50'000);
    }
  }
  fmt::print("database: {} edges, {} chunks, {:.0f} bytes per decision\n", edges,
             *store::count_chunks(*opened),
             static_cast<double>(store_bytes(path)) / static_cast<double>(edges));
}

// df counts, for each word, how many facts contain it. The seen set counts a word once per fact
// even when it appears twice in the value.
void bench_fact_search(const std::string& dir) {
  auto opened = store::open_file(dir + "/facts.db");
  if (!opened.ok()) std::exit(1);
  Words w(20000, 11);
  static const char* keys[] = {"preferred_editor", "deploy_target", "teamLead", "db_engine", "note",
                               "ci_provider",      "language",      "timezone"};
  std::map<std::string, int> df;
  auto t = Clock::now();
  for (int i = 0; i < 100'000; ++i) {
    std::string value = w.phrase(8) + " " + std::to_string(i);
    std::set<std::string> seen;
    // Splits on single spaces: "ka lo 5" yields "ka", "lo" and "5". The trailing number token is
    // counted too, but each number occurs in only one fact.
    for (size_t p = 0, q; p < value.size(); p = q + 1) {
      q = value.find(' ', p);
      if (q == std::string::npos) q = value.size();
      std::string word = value.substr(p, q - p);
      if (seen.insert(word).second) ++df[word];
    }
    // Keys cycle every 8 facts; the scope is "agent" when i % 10 == 0 and "user" otherwise.
    auto id =
        store::record_fact(*opened, keys[i % 8], value, 0.8, i % 10 ? "user" : "agent", "bench");
    if (!id.ok()) {
      fmt::print(stderr, "record_fact failed: {}\n", id.error().to_string());
      std::exit(1);
    }
  }
  fmt::print("recorded 100000 facts: {:.0f} facts/s\n", 100'000 / seconds_since(t));

  std::vector<std::string> mid;
  for (const auto& [word, n] : df) {
    // Only words found in 200 to 600 facts and longer than three characters are queried, so each
    // search has a mid-sized posting list. If none qualify, the process exits.
    if (n >= 200 && n <= 600 && word.size() > 3) mid.push_back(word);
  }
  if (mid.empty()) std::exit(1);
  std::vector<double> ms;
  for (int q = 0; q < 300; ++q) {
    const std::string& word = mid[static_cast<size_t>(q) % mid.size()];
    auto t0 = Clock::now();
    auto hits = store::search_facts_bm25(*opened, word, std::nullopt, 10);
    ms.push_back(seconds_since(t0) * 1000);
    if (!hits.ok() || hits->empty()) {
      fmt::print(stderr, "search for {} failed or found nothing\n", word);
      std::exit(1);
    }
  }
  std::sort(ms.begin(), ms.end());
  // With 300 sorted times, p50, p90 and p99 are ms[150], ms[270] and ms[297].
  fmt::print(
      "search_facts_bm25 over 100000 facts, words in 200..600 facts ({} words): "
      "p50 {:.3f} ms, p90 {:.3f} ms, p99 {:.3f} ms\n",
      mid.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms[ms.size() * 99 / 100]);
}

}  // namespace

// Without a folder argument, mkdtemp makes a fresh folder that is removed at the end. A folder
// given on the command line is kept.
int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    std::string tmpl = "/tmp/tw-store-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
  }
  // Line buffering makes each figure appear as soon as it is printed, even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fmt::print("store files in {}\n", dir);
  ::setenv("TARNWICK_LOG", "error", 0);
  store::BelowSqlite pieces;
  // Matching is by substring, so any value containing "vfs" turns the VFS off. When the variable
  // is unset, pieces keeps its default settings.
  if (const char* without = std::getenv("TW_BENCH_WITHOUT")) {
    const std::string off = without;
    pieces.batching_vfs = off.find("vfs") == std::string::npos;
    pieces.page_cache = off.find("page_cache") == std::string::npos;
    pieces.checkpoint_thread = off.find("checkpointer") == std::string::npos;
  }
  // The setting is applied before either part opens a store.
  store::set_below_sqlite(pieces);
  fmt::print("below SQLite: batching VFS {}, page cache wrapper {}, checkpoint thread {}\n",
             pieces.batching_vfs ? "on" : "off", pieces.page_cache ? "on" : "off",
             pieces.checkpoint_thread ? "on" : "off");
  // A second argument of "facts" or "decisions" runs only that part; any other value runs both.
  const std::string only = argc > 2 ? argv[2] : "";
  if (only != "facts") bench_decisions(dir);
  if (only != "decisions") bench_fact_search(dir);
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
