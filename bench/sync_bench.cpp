// Snapshot sync over a store of 100k causal edges and 10k meta edges with ~60-byte texts (~50 MB
// of records): export, import (empty store, re-import, per-line cost at 10k against 100k), commit,
// checkout and log over 20 commits. Prints one figure per line.
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/git/commit.hpp"
#include "cli/commands/git/sync.hpp"
#include "core/net/request.hpp"
#include "tests/support/sync_harness.hpp"
#include "cli/commands/git/log.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/commands/io/export.hpp"
#include "cli/commands/io/import.hpp"
#include "core/store/pool.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"

namespace tw = tarnwick;
namespace fs = std::filesystem;
using tw::cli::Args;
using tw::cli::CommandResult;

namespace {

const char* const kWords[] = {
    "cache",  "redis",   "latency", "deploy",  "rollback", "index",  "query",   "shard",
    "retry",  "timeout", "queue",   "worker",  "schema",   "backup", "replica", "token",
    "budget", "prompt",  "model",   "vector",  "cluster",  "memory", "disk",    "network",
    "alert",  "metric",  "trace",   "release", "feature",  "flag",   "tenant",  "session"};

// Starts with "step n " and appends random words, each followed by a space, until the text reaches
// 56 characters. It then drops the last space, so every sentence is at least 55 characters.
std::string sentence(std::mt19937& rng, int n) {
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string s = fmt::format("step {} ", n);
  while (s.size() < 56) {
    s += kWords[pick(rng)];
    s += ' ';
  }
  s.pop_back();
  return s;
}

// For each i from offset, inserts chunks d{i} and o{i} and a "caused" edge between them, with
// confidence 0.5 + (i % 50)/100, ranging from 0.5 to 0.99. Ids start at offset, so later fills at
// 1,000,000+ do not collide with 0..99,999. The seed 42+offset gives each offset its own
// repeatable texts. Everything runs in one immediate transaction.
bool fill(const tw::store::CausalStore& store, int edges, int metas, int offset) {
  std::mt19937 rng(42 + static_cast<unsigned>(offset));
  auto conn = tw::store::checkout_connection(store);
  if (!conn.ok()) return false;
  auto tx = tw::store::Transaction::begin_immediate(**conn);
  if (!tx.ok()) return false;
  {
    auto chunk = (*conn)->prepare("INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)");
    auto edge = (*conn)->prepare(
        "INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, "
        "discovered_at, task_tag) VALUES (?1, ?2, 'caused', ?3, ?4, ?4, 'bench')");
    auto meta = (*conn)->prepare(
        "INSERT INTO meta_causal_edges (from_id, to_id, relation, confidence, discovered_at) "
        "VALUES (?1, ?2, 'similar_to', 0.7, ?3)");
    if (!chunk.ok() || !edge.ok() || !meta.ok()) return false;
    for (int i = offset; i < offset + edges; ++i) {
      const std::string d = fmt::format("d{}", i);
      const std::string o = fmt::format("o{}", i);
      (*chunk)->bind(1, d).bind(2, "decision " + sentence(rng, i)).bind(3, int64_t{i});
      if (!(*chunk)->run().ok()) return false;
      (*chunk)->reset();
      (*chunk)->bind(1, o).bind(2, "outcome " + sentence(rng, i)).bind(3, int64_t{i});
      if (!(*chunk)->run().ok()) return false;
      (*chunk)->reset();
      (*edge)->bind(1, d).bind(2, o).bind(3, 0.5 + (i % 50) / 100.0).bind(4, int64_t{i});
      if (!(*edge)->run().ok()) return false;
      (*edge)->reset();
    }
    for (int i = 0; i < metas; ++i) {
      // Meta edges link decision chunks by stepping through the range with strides 7 and 13: with
      // 100,000 edges, i=2 links d14 to d27.
      const int a = offset + (i * 7) % edges;
      const int b = offset + (i * 13 + 1) % edges;
      (*meta)->bind(1, fmt::format("d{}", a)).bind(2, fmt::format("d{}", b)).bind(3, int64_t{i});
      if (!(*meta)->run().ok()) return false;
      (*meta)->reset();
    }
  }
  return tx->commit().ok();
}

double seconds(const tw::clock::Timer& t) { return static_cast<double>(t.elapsed_ns()) / 1e9; }

// CPU seconds of the whole process (the loopback server's threads included).
double cpu_now() {
  // Process-wide CPU time, so work done by the loopback server's threads is counted too.
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// Each run_cmd overwrites this value, so it must be read right after the command it belongs to.
double g_last_cpu = 0;  // CPU seconds of the last run_cmd

// The command's output is captured and discarded. The wall time is returned even when the command
// fails; a failure only prints its error.
double run_cmd(CommandResult (*cmd)(const Args&, std::ostream&, std::ostream&), const Args& args) {
  std::ostringstream out, err;
  const double cpu0 = cpu_now();
  tw::clock::Timer t;
  auto r = cmd(args, out, err);
  const double s = seconds(t);
  g_last_cpu = cpu_now() - cpu0;
  if (!r.ok()) fmt::print("  command failed: {}\n", r.error().to_string());
  return s;
}

std::string joined(const tw::cli::commands::io::ExportLines& lines) { return lines.text(); }

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tw-sync-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string src = (dir / "src.db").string();
  {
    auto store = tw::store::open_file(src);
    if (!store.ok() || !fill(*store, 100000, 10000, 0)) {
      fmt::print("setup failed\n");
      return 1;
    }
    tw::cli::commands::io::ExportOptions opts;
    // Invalidated rows are included and nothing is redacted, so the export carries every row that
    // was filled.
    opts.include_invalidated = true;
    opts.redact = false;
    // The first pass warms the page cache; the second is timed.
    (void)tw::cli::commands::io::export_jsonl(*store, opts);
    const double export_cpu0 = cpu_now();
    tw::clock::Timer t;
    auto summary = tw::cli::commands::io::export_jsonl(*store, opts);
    const double export_s = seconds(t);
    const double export_cpu = cpu_now() - export_cpu0;
    size_t bytes = 0;
    // Each line is counted with one byte for its newline.
    for (const auto& l : summary->lines) bytes += l.size() + 1;
    fmt::print("export_jsonl 100k edges + 10k meta edges: {:.3f} s ({} lines, {:.1f} MB)\n",
               export_s, summary->lines.size(), static_cast<double>(bytes) / 1e6);
    const std::string text = joined(summary->lines);
    // With TW_BENCH_WRITE_EXPORT set, the run writes the export and exits here, skipping every
    // later figure.
    if (const char* keep = std::getenv("TW_BENCH_WRITE_EXPORT")) {
      // The export alone, written to the named file for profiling `tarnwick import` on it.
      std::ofstream(keep, std::ios::binary) << text;
      std::error_code ec;
      fs::remove_all(dir, ec);
      return 0;
    }
    if (std::getenv("TW_BENCH_EXPORT_ONLY") != nullptr) {
      // The export and commit figures alone, each with the process's CPU time beside it.
      fmt::print("export_jsonl cpu: {:.3f} s\n", export_cpu);
      // cmd is deduced as a function pointer and passed straight to run_cmd. The CPU time is taken
      // around the whole call.
      const auto timed = [](const char* what, auto cmd, const Args& args) {
        const double cpu0 = cpu_now();
        const double wall = run_cmd(cmd, args);
        fmt::print("{}: {:.3f} s (cpu {:.3f} s)\n", what, wall, cpu_now() - cpu0);
      };
      timed("tarnwick export (open, export, write file)", &tw::cli::commands::io::export_command,
            {(dir / "out.jsonl").string(), "--db", src, "--include-invalidated"});
      timed("commit", &tw::cli::commands::git::commit, {"-m", "first", "--db", src});
      // The second commit runs with no change to the store since the first.
      timed("commit with nothing to commit", &tw::cli::commands::git::commit,
            {"-m", "again", "--db", src});
      std::error_code ec;
      fs::remove_all(dir, ec);
      return 0;
    }

    const std::string dst = (dir / "dst.db").string();
    auto empty = tw::store::open_file(dst);
    double cpu0 = cpu_now();
    tw::clock::Timer ti;
    auto stats = tw::cli::commands::io::import_jsonl(*empty, text, std::nullopt, false, false);
    const double import_s = seconds(ti);
    fmt::print("import into an empty store: {:.3f} s, cpu {:.3f} s (imported {})\n", import_s,
               cpu_now() - cpu0, stats.ok() ? stats->imported : 0);
    cpu0 = cpu_now();
    tw::clock::Timer tr;
    // Imports the same text into the now-filled store; the figure printed is the count of lines
    // skipped as duplicates.
    stats = tw::cli::commands::io::import_jsonl(*empty, text, std::nullopt, false, false);
    fmt::print("re-import: {:.3f} s, cpu {:.3f} s (skipped_duplicate {})\n", seconds(tr),
               cpu_now() - cpu0, stats.ok() ? stats->skipped_duplicate : 0);
    if (std::getenv("TW_BENCH_IMPORT_ONLY") != nullptr) return 0;

    // Per-line cost at 10k edges.
    const std::string small_src = (dir / "small.db").string();
    auto small = tw::store::open_file(small_src);
    if (!small.ok() || !fill(*small, 10000, 1000, 0)) return 1;
    auto small_export = tw::cli::commands::io::export_jsonl(*small, opts);
    auto small_dst = tw::store::open_file((dir / "small-dst.db").string());
    tw::clock::Timer ts;
    (void)tw::cli::commands::io::import_jsonl(*small_dst, joined(small_export->lines), std::nullopt,
                                               false, false);
    const double small_s = seconds(ts);
    // Seconds per line times 1e6 gives microseconds: 1.1 s over 220,000 lines is 5 µs. A ratio
    // above 1 means each line costs more in the larger store.
    const double per_line_small = small_s / static_cast<double>(small_export->lines.size()) * 1e6;
    const double per_line_large = import_s / static_cast<double>(summary->lines.size()) * 1e6;
    fmt::print("import per line: {:.2f} us at 10k, {:.2f} us at 100k (ratio {:.2f})\n",
               per_line_small, per_line_large, per_line_large / per_line_small);
  }

  fmt::print("tarnwick export (open, export, write file): {:.3f} s\n",
             run_cmd(&tw::cli::commands::io::export_command,
                     {(dir / "out.jsonl").string(), "--db", src, "--include-invalidated"}));

  const double commit_s = run_cmd(&tw::cli::commands::git::commit, {"-m", "first", "--db", src});
  fmt::print("commit: {:.3f} s\n", commit_s);
  fmt::print("commit with nothing to commit: {:.3f} s\n",
             run_cmd(&tw::cli::commands::git::commit, {"-m", "again", "--db", src}));
  // Adds 19 commits after "first", each holding one new edge at offset 1,000,001 to 1,000,019. The
  // store is reopened and closed around each fill, so the commit command opens it by path.
  for (int i = 1; i < 20; ++i) {
    {
      auto store = tw::store::open_file(src);
      if (!store.ok() || !fill(*store, 1, 0, 1000000 + i)) return 1;
    }
    run_cmd(&tw::cli::commands::git::commit, {"-m", fmt::format("c{}", i), "--db", src});
  }
  fmt::print("log --oneline over 20 commits: {:.3f} s\n",
             run_cmd(&tw::cli::commands::git::log, {"--oneline", "--db", src}));
  // Checks out the parent of the latest commit in src and reports the CPU time that run_cmd
  // recorded for it.
  const double checkout_s = run_cmd(&tw::cli::commands::git::checkout, {"HEAD~1", "--db", src});
  fmt::print("checkout HEAD~1: {:.3f} s, cpu {:.3f} s\n", checkout_s, g_last_cpu);

  // Remotes: a one-commit history of 100k edges in a folder and on the loopback server.
  const std::string one = (dir / "one.db").string();
  {
    auto store = tw::store::open_file(one);
    if (!store.ok() || !fill(*store, 100000, 10000, 0)) return 1;
  }
  run_cmd(&tw::cli::commands::git::commit, {"-m", "base", "--db", one});
  ::setenv("TARNWICK_HTTP_AUTH_TOKEN", "bench-token", 1);
  tw::testing::SyncHarness server({dir / "sync-root", std::string("bench-token")});
  const std::string folder = (dir / "remote").string();
  const std::string url = server.url() + "/agents/bench";
  // The base commit is pushed to both the folder and the server, so each remote holds the
  // one-commit history that is cloned below.
  run_cmd(&tw::cli::commands::git::push, {folder, "--db", one});
  run_cmd(&tw::cli::commands::git::push, {url, "--db", one});
  const std::string from_folder = (dir / "clone-folder.db").string();
  const std::string from_server = (dir / "clone-server.db").string();
  const double clone_folder_s =
      run_cmd(&tw::cli::commands::git::clone, {folder, "--db", from_folder});
  fmt::print("clone of a one-commit history, folder: {:.3f} s, cpu {:.3f} s\n", clone_folder_s,
             g_last_cpu);
  // reset_counts makes requests() count only the calls of the next command.
  server.reset_counts();
  const double clone_s = run_cmd(&tw::cli::commands::git::clone, {url, "--db", from_server});
  fmt::print("clone of a one-commit history, loopback: {:.3f} s, cpu {:.3f} s ({} requests)\n",
             clone_s, g_last_cpu, server.requests().size());
  {
    auto store = tw::store::open_file(one);
    // One new edge at offset 2,000,000 gives the next commit something to snapshot.
    if (!store.ok() || !fill(*store, 1, 0, 2000000)) return 1;
  }
  fmt::print("commit of one new edge (full snapshot): {:.3f} s\n",
             run_cmd(&tw::cli::commands::git::commit, {"-m", "one more", "--db", one}));
  fmt::print("push of one new commit, folder: {:.3f} s\n",
             run_cmd(&tw::cli::commands::git::push, {folder, "--db", one}));
  server.reset_counts();
  const double push_s = run_cmd(&tw::cli::commands::git::push, {url, "--db", one});
  fmt::print("push of one new commit, loopback: {:.3f} s ({} requests)\n", push_s,
             server.requests().size());
  // The pull names no remote; from_folder was cloned from the folder remote.
  const double pull_folder_s = run_cmd(&tw::cli::commands::git::pull, {"--db", from_folder});
  fmt::print("pull of one new commit, folder: {:.3f} s, cpu {:.3f} s\n", pull_folder_s,
             g_last_cpu);
  server.reset_counts();
  const double pull_s = run_cmd(&tw::cli::commands::git::pull, {"--db", from_server});
  fmt::print("pull of one new commit, loopback: {:.3f} s, cpu {:.3f} s ({} requests)\n", pull_s,
             g_last_cpu, server.requests().size());

  // Raw transfers on the loopback server.
  const std::string hash(64, 'c');
  // The body starts with a JSON line naming the hash and is padded with 'x' to exactly 64 MiB (64
  // << 20 = 67,108,864 bytes).
  std::string object = "{\"hash\":\"" + hash + "\"}\n";
  object.resize(64u << 20, 'x');
  tw::net::Request put;
  put.method = "PUT";
  put.url = url + "/objects/" + hash;
  put.bearer = "bench-token";
  put.body = object;
  tw::clock::Timer tp;
  auto put_r = tw::net::send(put);
  // Status 0 is printed when the send itself fails.
  fmt::print("PUT of a 64 MiB object: {:.3f} s (status {})\n", seconds(tp),
             put_r.ok() ? put_r->status : 0);
  tw::net::Request get;
  get.url = put.url;
  get.bearer = "bench-token";
  tw::clock::Timer tg;
  auto get_r = tw::net::send(get);
  fmt::print("GET of a 64 MiB object: {:.3f} s ({} bytes)\n", seconds(tg),
             get_r.ok() ? get_r->body.size() : 0);
  // Each thread writes only its own slot, so the vector needs no lock. Once sorted, index 31 of 64
  // is printed as p50 and index 63, the slowest request, as p99.
  std::vector<double> latencies(64);
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      tw::net::Request r;
      r.url = url + "/refs/heads/main";
      r.bearer = "bench-token";
      tw::clock::Timer t;
      (void)tw::net::send(r);
      latencies[static_cast<size_t>(i)] = t.elapsed_ms();
    });
  }
  for (auto& t : threads) t.join();
  std::sort(latencies.begin(), latencies.end());
  fmt::print("64 concurrent ref GETs: p50 {:.2f} ms, p99 {:.2f} ms\n", latencies[31],
             latencies[63]);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
