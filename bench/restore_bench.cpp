// `sleep --restore` of a synthetic store (100k causal edges by default, as the sleep benchmark's)
// over a store of the same size, run as each program named on the command line, the programs
// alternated run by run so that a busy moment of the machine falls on all of them alike. Prints
// every run's time (and CPU time) and each program's median and best. Then the parts of this
// build's restore, in-process: the private copy of the source with its settling, the full check
// of the copy, and the same check SQLite makes reading the source in place, for comparison. The
// store is generated once under build/restore-bench/; the target is copied anew before every run
// (not timed).
//
//   restore_bench [--edges N] [--runs K] [program...]
//   e.g. restore_bench --runs 5 build/dev/tarnwick /tmp/main-build/tarnwick
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/synthetic_store.hpp"
#include "cli/commands/misc/restore_source.hpp"
#include "core/store/backup.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/clock.hpp"

extern char** environ;

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Removes the store `db`, what SQLite keeps beside it and the backups restores made of it.
void clear_target(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db.string() + suffix);
  for (const auto& entry : fs::directory_iterator(db.parent_path())) {
    if (entry.path().filename().string().rfind("target.bak.", 0) == 0) fs::remove(entry.path());
  }
}

struct Timed {
  double wall_s = -1;  // negative when the program failed
  double cpu_s = 0;    // user and system time: less swayed by other work on the machine
};

// Runs `program sleep --restore <source> --db <target>` to its end.
Timed time_program(const std::string& program, const std::string& source,
                   const std::string& target) {
  std::vector<std::string> args = {program, "sleep", "--restore", source, "--db", target};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const clock::Timer t;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Timed timed;
  timed.wall_s = t.elapsed_ms() / 1000;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) timed.wall_s = -1;
  const auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  timed.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return timed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The parts of this build's restore, and SQLite's full check of the source read in place.
bool time_parts(const std::string& source, const fs::path& target) {
  const clock::Timer copy_timer;
  auto copy = cli::commands::misc::copy_source(source, target);
  const double copy_s = copy_timer.elapsed_ms() / 1000;
  if (!copy.ok()) {
    fmt::print(stderr, "copy failed: {}\n", copy.error().to_string());
    return false;
  }
  const clock::Timer check_timer;
  const Status checked = cli::commands::misc::check_restorable(*copy, source);
  const double check_s = check_timer.elapsed_ms() / 1000;
  if (!checked.ok()) {
    fmt::print(stderr, "check failed: {}\n", checked.error().to_string());
    return false;
  }
  const clock::Timer in_place_timer;
  auto opened = store::Db::open(store::absolute_file_name(source),
                                SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!opened.ok()) return false;
  store::Connection conn(std::move(*opened));
  auto stmt = conn.prepare_uncached("PRAGMA integrity_check(1)");
  if (!stmt.ok() || !stmt->step().ok()) return false;
  const double in_place_s = in_place_timer.elapsed_ms() / 1000;
  fmt::print("  this build, in-process: private copy and settling {:.2f} s, full check of the "
             "copy {:.2f} s; SQLite's full check of the source in place {:.2f} s\n",
             copy_s, check_s, in_place_s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t edges = 100000;
  int runs = 5;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--edges" && i + 1 < argc) {
      edges = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      programs.push_back(fs::absolute(a).string());
    }
  }
  for (const char* name : {"TARNWICK_LLM_API", "TARNWICK_LLM_KEY", "DEEPSEEK_API_KEY"}) {
    ::unsetenv(name);
  }
  ::setenv("TARNWICK_CONFIG", "/nonexistent-tarnwick-bench/config.json", 1);
  const fs::path dir = fs::absolute("build/restore-bench");
  bench::SyntheticShape shape;
  shape.edges = edges;
  const clock::Timer gen;
  const std::string base = bench::cached_store(dir, fmt::format("store-{}.db", edges), shape);
  if (base.empty()) {
    fmt::print(stderr, "could not generate the {} edge store\n", edges);
    return 1;
  }
  const fs::path target = dir / "target.db";
  fmt::print("restore of {} edges ({} MiB; store ready in {:.1f} s), {} runs\n", edges,
             fs::file_size(base) >> 20, gen.elapsed_ms() / 1000, runs);
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> cpu;
  for (int run = 0; run < runs; ++run) {
    for (size_t p = 0; p < programs.size(); ++p) {
      // Every other run takes the programs in the other order.
      const std::string& program = programs[run % 2 == 0 ? p : programs.size() - 1 - p];
      clear_target(target);
      if (!store::backup_file_to(base, target).ok()) return 1;
      const Timed timed = time_program(program, base, target.string());
      if (timed.wall_s < 0) {
        fmt::print(stderr, "{} failed\n", program);
        return 1;
      }
      times[program].push_back(timed.wall_s);
      cpu[program].push_back(timed.cpu_s);
      fmt::print("  run {} {:.2f} s (cpu {:.2f} s)  {}\n", run + 1, timed.wall_s, timed.cpu_s,
                 program);
    }
  }
  for (const std::string& program : programs) {
    const auto& v = times[program];
    fmt::print("  {}: median {:.2f} s, best {:.2f} s; cpu median {:.2f} s\n", program, median(v),
               *std::min_element(v.begin(), v.end()), median(cpu[program]));
  }
  clear_target(target);
  if (!store::backup_file_to(base, target).ok()) return 1;
  const bool parts = time_parts(base, target);
  clear_target(target);
  return parts ? 0 : 1;
}
