// A long-lived server's memory under distinct queries: one Memory over a store of N decisions
// (and N/10 facts), prewarmed as the stdio server does, then `calls` tools/call requests through
// the MCP request handler, spread over the read tools, every query a word no earlier call used.
// Requests run as in the stdio server: posted one at a time to its pool of threads.
// Prints anonymous memory (RssAnon) and the allocator's in-use and free bytes after prewarm and
// after every `every` calls, and the growth over the last half of the calls.
//
//   server_memory_bench [--calls N] [--every K] [--threads T] [--vocabulary V] [--search-memory]
//                       [--default-allocator] [sizes...]   e.g. server_memory_bench 100000
//   (--threads: the request pool's size, 16 as the stdio server's by default; --vocabulary: the
//    words are drawn from the V most common ones, distinct until all were used; --search-memory:
//    every call is a search_memory)
//   (the store is generated once and kept under build/memory-bench/; each run reads a copy)
//   server_memory_bench --make-store N   only generates that store and prints its path
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/agent_store.hpp"
#include "cli/server/memory_server.hpp"
#include "cli/mcp/pool.hpp"
#include "cli/mcp/session.hpp"
#include "cli/server/allocator.hpp"
#include "core/store/facts.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;

namespace {

// A field of /proc/self/status in kB, or -1.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

void print_memory(const std::string& when) {
  const struct mallinfo2 mi = mallinfo2();
  fmt::print("{:>16}: RssAnon {:>7.1f} MB  heap in use {:>7.1f} MB  heap free {:>6.1f} MB  "
             "mmapped {:>6.1f} MB\n",
             when, static_cast<double>(status_kb("RssAnon")) / 1024,
             static_cast<double>(mi.uordblks) / 1048576, static_cast<double>(mi.fordblks) / 1048576,
             static_cast<double>(mi.hblkhd) / 1048576);
  std::fflush(stdout);
}

bool make_store(const std::string& path, size_t edges) {
  if (std::filesystem::exists(path)) return true;
  const clock::Timer t;
  const std::string partial = path + ".partial";
  std::filesystem::remove(partial);
  std::mt19937_64 rng(42);
  const bench::Zipf zipf(bench::kVocabulary);
  if (!bench::fill_store(partial, edges, rng, zipf)) return false;
  {
    auto opened = store::open_file(partial);
    if (!opened.ok()) return false;
    for (size_t i = 0; i < edges / 10; ++i) {
      auto written = store::record_fact(*opened, fmt::format("fact.{}", i),
                                        bench::sentence(rng, zipf, 6), 0.8, "agent", "bench");
      if (!written.ok()) {
        fmt::print(stderr, "fact write failed: {}\n", written.error().to_string());
        return false;
      }
    }
    // Everything into the main file, so that a copy of that file alone is the whole store.
    auto conn = store::checkout_connection(*opened);
    if (!conn.ok() || !(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) return false;
  }
  std::error_code ec;
  if (std::filesystem::file_size(partial + "-wal", ec) > 0 && !ec) {
    fmt::print(stderr, "the log of {} was not folded into it\n", partial);
    return false;
  }
  std::filesystem::rename(partial, path);
  fmt::print("generated a store of {} decisions and {} facts in {:.1f} s\n", edges, edges / 10,
             t.elapsed_ms() / 1000);
  return true;
}

// The arguments of call `i` of a read tool, around the distinct word `word`.
std::pair<std::string, nlohmann::json> read_call(size_t i, const std::string& word,
                                                 bool search_memory_only) {
  switch (search_memory_only ? 0 : i % 8) {
    case 0:
    case 1:
    case 2:
      return {"search_memory", {{"query", word}}};
    case 3:
      return {"search_causal", {{"query", word}}};
    case 4:
      return {"search_facts", {{"query", word}}};
    case 5:
      return {"trace_cause", {{"outcome_description", word}}};
    case 6:
      return {"intervention_query", {{"action", word}}};
    default:
      return {"search_patterns", {{"query", word}}};
  }
}

std::string store_path(size_t size) {
  const std::filesystem::path dir = "build/memory-bench";
  std::filesystem::create_directories(dir);
  return (dir / fmt::format("base-{}.db", size)).string();
}

struct Options {
  size_t calls = 20000;
  size_t every = 5000;
  size_t threads = cli::mcp::kDefaultBlockingThreads;
  size_t vocabulary = bench::kVocabulary;
  bool search_memory_only = false;
};

bool run(size_t size, const Options& opts) {
  const size_t calls = opts.calls;
  const std::string base = store_path(size);
  if (!make_store(base, size)) return false;
  const std::filesystem::path dir = std::filesystem::path(base).parent_path();
  const std::string path = (dir / fmt::format("run-{}.db", size)).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  std::filesystem::copy_file(base, path);

  fmt::print("{} decisions, {} calls of {}, words from the {} most common, {} request threads\n",
             size, calls, opts.search_memory_only ? "search_memory" : "the read tools",
             opts.vocabulary, opts.threads);
  print_memory("before open");
  auto memory = bench::open_memory(path);
  if (!memory) return false;
  const double prewarm_ms = bench::wait_for_prewarm(memory);
  fmt::print("prewarm {:.0f} ms\n", prewarm_ms);
  print_memory("after prewarm");
  const long after_prewarm = status_kb("RssAnon");

  // As the stdio server runs: every request posted to a pool (of its size by default).
  using cli::server::MemoryServer;
  auto handler = std::make_shared<MemoryServer>(memory, cli::server::kStdioServerLabel);
  auto pool = std::make_shared<cli::mcp::BlockingPool>(opts.threads);
  auto session = cli::mcp::Session::create(handler, pool);
  (void)session->process(R"({"jsonrpc":"2.0","id":0,"method":"initialize",)"
                         R"("params":{"protocolVersion":"2025-11-25"}})");
  // Distinct words: the store's `vocabulary` most common words in a shuffled order, then words
  // it never holds; or, with `vocabulary` under `calls`, those words drawn again and again.
  std::vector<std::string> words;
  for (size_t r = 0; r < opts.vocabulary; ++r) words.push_back(bench::token(r));
  std::shuffle(words.begin(), words.end(), std::mt19937_64(5));
  if (opts.vocabulary < bench::kVocabulary) {
    std::mt19937_64 draw(11);
    for (size_t r = words.size(); r < calls; ++r) {
      words.push_back(words[draw() % opts.vocabulary]);
    }
  }
  for (size_t r = words.size(); r < calls; ++r) words.push_back(fmt::format("novel{}", r));

  long at_half = after_prewarm;
  std::vector<double> ms;
  ms.reserve(calls);
  for (size_t i = 0; i < calls; ++i) {
    auto [tool, args] = read_call(i, words[i], opts.search_memory_only);
    const std::string line =
        nlohmann::json{{"jsonrpc", "2.0"},
                       {"id", i + 1},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", std::move(args)}}}}
            .dump();
    std::promise<std::optional<std::string>> answered;
    const clock::Timer t;
    session->on_message(line,
                        [&](std::optional<std::string> a) { answered.set_value(std::move(a)); });
    const auto answer = answered.get_future().get();
    ms.push_back(t.elapsed_ms());
    if (!answer || answer->find("\"isError\":false") == std::string::npos) {
      fmt::print(stderr, "{} failed: {}\n", tool, answer.value_or("no answer"));
      return false;
    }
    if (i + 1 == calls / 2) at_half = status_kb("RssAnon");
    if ((i + 1) % opts.every == 0 || i + 1 == calls) print_memory(fmt::format("after {}", i + 1));
  }
  const long end = status_kb("RssAnon");
  const auto f = bench::percentiles(ms);
  fmt::print("calls p50 {:.2f} ms  p99 {:.2f} ms\n", f.p50, f.p99);
  fmt::print("RssAnon: {:.1f} MB after prewarm, {:.1f} MB at the end; the last {} calls added "
             "{:.1f}%\n",
             static_cast<double>(after_prewarm) / 1024, static_cast<double>(end) / 1024,
             calls - calls / 2,
             100.0 * static_cast<double>(end - at_half) / static_cast<double>(at_half));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::offline_environment();
  // As the server commands do, unless --default-allocator asks for glibc's own settings.
  bool bound_allocator = true;
  Options opts;
  std::vector<size_t> sizes;
  if (argc == 3 && std::string(argv[1]) == "--make-store") {
    const size_t n = std::strtoull(argv[2], nullptr, 10);
    const std::string path = store_path(n);
    if (!make_store(path, n)) return 1;
    fmt::print("{}\n", std::filesystem::absolute(path).string());
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto count = [&] { return std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10)); };
    if (arg == "--calls" && i + 1 < argc) {
      opts.calls = count();
    } else if (arg == "--every" && i + 1 < argc) {
      opts.every = count();
    } else if (arg == "--threads" && i + 1 < argc) {
      opts.threads = count();
    } else if (arg == "--vocabulary" && i + 1 < argc) {
      opts.vocabulary = std::min(count(), bench::kVocabulary);
    } else if (arg == "--default-allocator") {
      bound_allocator = false;
    } else if (arg == "--search-memory") {
      opts.search_memory_only = true;
    } else {
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {100000};
  if (bound_allocator) cli::server::bound_server_allocator();
  for (size_t n : sizes) {
    if (!run(n, opts)) return 1;
  }
  return 0;
}
