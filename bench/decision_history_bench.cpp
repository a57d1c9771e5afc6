// Writes of one repeated decision text: N identical decisions whose outcomes alternate between a
// failure and a success (each success retires the failure before it), timed per block of 1,000.
// A write's cost must not grow with the history of its text: the last block should take about
// as long as the first. Two runs: with the outcome polarity given (as the memory's record
// operation gives it) and without (as the session extractors write, so each earlier edge's
// outcome text is classified).
// Usage: decision_history_bench [decisions]   (default 5000; a fresh folder under /tmp)
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store/decisions.hpp"
#include "core/store/pool.hpp"

using namespace tarnwick;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1000;

// Seconds per block of kBlock writes; empty on a failed write (reported on stderr).
std::vector<double> run(const std::string& path, size_t decisions, bool given_polarity) {
  auto opened = store::open_file(path);
  if (!opened.ok()) {
    fmt::print(stderr, "open failed: {}\n", opened.error().to_string());
    return {};
  }
  const store::CausalStore& store = *opened;
  std::vector<double> blocks;
  auto start = Clock::now();
  for (size_t i = 0; i < decisions; ++i) {
    const bool failed = i % 2 == 0;
    const std::string outcome =
        failed ? fmt::format("build failed with error {}", i) : fmt::format("build passed {}", i);
    std::optional<std::string_view> polarity;
    if (given_polarity) polarity = failed ? "negative" : "positive";
    auto written = store::record_decision_full(store, "Edit(src/main.rs)", outcome, "caused", 0.6,
                                               "edit", "rule", 1700000000 + static_cast<int64_t>(i),
                                               polarity, std::nullopt, std::nullopt);
    if (!written.ok()) {
      fmt::print(stderr, "write {} failed: {}\n", i, written.error().to_string());
      return {};
    }
    if ((i + 1) % kBlock == 0) {
      const auto now = Clock::now();
      blocks.push_back(std::chrono::duration<double>(now - start).count());
      start = now;
    }
  }
  return blocks;
}

}  // namespace

int main(int argc, char** argv) {
  size_t decisions = 5000;
  if (argc > 1) decisions = static_cast<size_t>(std::strtoull(argv[1], nullptr, 10));
  if (decisions < 2 * kBlock) decisions = 2 * kBlock;
  const std::string dir = fmt::format("/tmp/decision_history_bench.{}", ::getpid());
  std::filesystem::create_directories(dir);
  int status = 0;
  for (const bool given : {true, false}) {
    const std::string path = fmt::format("{}/{}.db", dir, given ? "given" : "inferred");
    const auto blocks = run(path, decisions, given);
    if (blocks.empty()) {
      status = 1;
      continue;
    }
    fmt::print("{} identical decisions, polarity {}:\n", decisions,
               given ? "given" : "inferred from the outcome text");
    for (size_t b = 0; b < blocks.size(); ++b) {
      fmt::print("  writes {:>5}-{:<5} {:8.1f} ms\n", b * kBlock + 1, (b + 1) * kBlock,
                 blocks[b] * 1e3);
    }
    fmt::print("  last {} / first {}: {:.2f}x\n", kBlock, kBlock, blocks.back() / blocks.front());
  }
  std::filesystem::remove_all(dir);
  return status;
}
