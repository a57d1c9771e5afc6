// The consolidation cycle (`sleep` in place) over synthetic stores of 100k and, on request, 1M
// causal edges: Zipf decision texts, 20 task tags, 10% facts, 2% duplicate edges. Prints each
// stage's time (from its progress line) and the peak RSS after it, then what `sleep --restore`
// of the base store over the consolidated one takes (its private copy and checks of the source,
// the backup of the store it replaces, the copy). Base stores are generated once under
// build/sleep-bench/ and copied before every run.
//
//   sleep_bench [sizes...]      e.g. sleep_bench 100000 1000000
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/synthetic_store.hpp"
#include "cli/commands/misc/sleep.hpp"
#include "core/consolidate/stages/cycle.hpp"
#include "core/patterns/mine.hpp"
#include "core/store/backup.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;

namespace {

// Prints every progress line with the time since the previous one and the peak RSS so far.
class StageClock : public std::streambuf {
 protected:
  int overflow(int c) override {
    if (c == '\n') {
      const double ms = timer_.elapsed_ms();
      fmt::print("  {:>9.0f} ms  rss {:>7.0f} MiB  {}\n", ms - last_ms_, bench::peak_rss_mib(),
                 line_.substr(0, 90));
      last_ms_ = ms;
      line_.clear();
    } else if (c != EOF) {
      line_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  clock::Timer timer_;
  double last_ms_ = 0;
  std::string line_;
};

// Times `sleep --restore <base> --db <work>` and removes the backup it leaves; false on failure.
bool time_restore(const std::string& base, const std::string& work) {
  std::ostringstream out;
  std::ostringstream err;
  const clock::Timer t;
  auto restored = cli::commands::misc::sleep({"--restore", base, "--db", work}, out, err);
  const double ms = t.elapsed_ms();
  if (!restored.ok()) {
    fmt::print(stderr, "restore failed: {}\n", restored.error().to_string());
    return false;
  }
  const std::string key = "Backed up current store: ";
  const std::string text = out.str();
  if (text.rfind(key, 0) == 0) {
    std::filesystem::remove(text.substr(key.size(), text.find('\n') - key.size()));
  }
  fmt::print("  restore {:.2f} s ({} MiB source, checks, backup and copy)\n", ms / 1000,
             std::filesystem::file_size(base) >> 20);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100000};
  for (const char* name : {"TARNWICK_LLM_API", "TARNWICK_LLM_KEY", "DEEPSEEK_API_KEY"}) {
    ::unsetenv(name);
  }
  ::setenv("TARNWICK_CONFIG", "/nonexistent-tarnwick-bench/config.json", 1);
  const std::filesystem::path dir = "build/sleep-bench";
  for (size_t n : sizes) {
    bench::SyntheticShape shape;
    shape.edges = n;
    const clock::Timer gen;
    const std::string base = bench::cached_store(dir, fmt::format("store-{}.db", n), shape);
    if (base.empty()) {
      fmt::print(stderr, "could not generate the {} edge store\n", n);
      return 1;
    }
    const std::string work = (dir / fmt::format("work-{}.db", n)).string();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(work + suffix);
    if (!store::backup_file_to(base, work).ok()) return 1;
    fmt::print("sleep over {} edges (store ready in {:.1f} s)\n", n, gen.elapsed_ms() / 1000);
    StageClock stages;
    std::ostream progress(&stages);
    const clock::Timer t;
    auto report = [&]() -> Result<consolidate::stages::ConsolidationReport> {
      TW_ASSIGN_OR_RETURN(auto opened, store::open_file(work));
      return consolidate::stages::run_cycle(opened, {}, false, shape.now, progress);
    }();  // closed here: the restore needs the store closed
    const double total = t.elapsed_ms() / 1000;
    if (!report.ok()) {
      fmt::print(stderr, "cycle failed: {}\n", report.error().to_string());
      return 1;
    }
    fmt::print("  total {:.2f} s, peak rss {:.0f} MiB; merged {}, decayed {}, gc {}, "
               "deferred {}, facts decayed {}, transfers {}, flagged {}\n",
               total, bench::peak_rss_mib(), report->merged, report->decayed,
               report->gc_invalidated, report->gc_deferred, report->facts_decayed,
               report->transfers, report->bias_flagged);
    fmt::print("  {}\n", patterns::to_string(report->mining));
    if (!time_restore(base, work)) return 1;
  }
  return 0;
}
