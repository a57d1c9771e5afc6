// The drift report over a synthetic store of 100k causal edges (10% invalidated, 20% citing
// earlier edges in influenced_by): the whole computation and its text rendering, median of five.
//
//   drift_bench [edges]
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench/synthetic_store.hpp"
#include "cli/commands/drift/render.hpp"
#include "core/drift/report.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;

// strtoull returns 0 when the argument has no digits, so a non-numeric argument asks for an empty
// store rather than falling back to the 100000-edge default.
int main(int argc, char** argv) {
  bench::SyntheticShape shape;
  shape.edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  shape.invalidated_share = 0.1;
  shape.influenced_share = 0.2;
  const std::string path = bench::cached_store("build/sleep-bench",
                                               fmt::format("drift-{}.db", shape.edges), shape);
  if (path.empty()) return 1;
  auto opened = store::open_file(path);
  if (!opened.ok()) return 1;
  std::vector<double> ms;
  size_t items = 0;
  size_t alerts = 0;
  for (int run = 0; run < 5; ++run) {
    const clock::Timer t;
    // Each of the five runs recomputes the report from the store and renders it, and both steps
    // fall inside the timed span.
    const auto report = drift::compute_report(*opened, {});
    const std::string text = cli::commands::drift::render_text(report);
    ms.push_back(t.elapsed_ms());
    // These counts are overwritten on every run, so the figures printed are those of the last run.
    items = report.propagation.size();
    alerts = report.trend_alerts.size();
    if (!report.section_errors.empty()) fmt::print("section error: {}\n", report.section_errors[0]);
  }
  // The run count is fixed at five, so after sorting ms[2] is the median, front() the fastest run
  // and back() the slowest.
  std::sort(ms.begin(), ms.end());
  fmt::print("drift over {} edges: median {:.0f} ms (min {:.0f}, max {:.0f}); {} propagation "
             "items, {} alerts, peak rss {:.0f} MiB\n",
             shape.edges, ms[2], ms.front(), ms.back(), items, alerts, bench::peak_rss_mib());
  return 0;
}
