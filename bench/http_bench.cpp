// In-process costs of the HTTP service's per-request work: the Prometheus rendering of a full
// metrics registry (recorders wait on its lock meanwhile) and the token refresh that every tenant
// request runs when nothing changed, over a folder of 100 token files.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/http/tenant_tokens.hpp"
#include "core/observability/prometheus.hpp"
#include "core/util/clock.hpp"

using namespace tarnwick;

namespace {

// Runs `rounds` rounds of `batch` calls and turns each round into a per-call time. It returns the
// median round, which for 21 rounds is index 10.
template <class F>
double median_us(int rounds, int batch, F&& f) {
  std::vector<double> per_call;
  for (int r = 0; r < rounds; ++r) {
    clock::Timer t;
    for (int i = 0; i < batch; ++i) f();
    per_call.push_back(t.elapsed_us() / batch);
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[per_call.size() / 2];
}

// Every series the system records: 17 tools x 2 servers x 2 statuses, their histograms, both
// seed sources, the four result pairs.
observability::MetricsData full_registry() {
  // Seventeen tools; with the two servers and two statuses below they give 68 request counters and
  // 34 duration histograms.
  const char* tools[] = {"record_decision",   "remember",           "search_causal",
                         "record_fact",       "search_facts",       "search_memory",
                         "trace_cause",       "trace_cause_chain",  "invalidate_decision",
                         "resolve_updates",   "search_patterns",    "invalidate_pattern",
                         "causal_directory",  "intervention_query", "counterfactual_query",
                         "prediction_report", "reconstruct_lesson"};
  observability::MetricsData data;
  for (const char* server : {"mcp-http", "mcp-stdio"}) {
    for (const char* tool : tools) {
      for (const char* status : {"ok", "error"}) data.requests[{server, tool, status}] = 123456;
      auto& h = data.request_durations[{server, tool}];
      h = observability::Histogram::with_buckets(observability::kDurationBounds.size());
      // Five observations per histogram, spread over the duration bounds so several buckets are
      // non-zero.
      for (double v : {0.001, 0.02, 0.3, 2.0, 9.0}) h.observe(observability::kDurationBounds, v);
    }
  }
  data.recall_seeds["bm25"] = 1000;
  data.recall_seeds["semantic"] = 2000;
  for (const char* layer : {"facts", "causal"}) {
    for (const char* source : {"seed", "spread"}) data.recall_results[{layer, source}] = 77;
  }
  // One hundred activated-node observations from 0 to 6930 in steps of 70.
  for (int i = 0; i < 100; ++i)
    data.activated_nodes.observe(observability::kActivatedNodeBounds, i * 70);
  return data;
}

}  // namespace

int main() {
  const observability::MetricsData data = full_registry();
  size_t bytes = 0;
  // Renders the local copy with no registry lock. `bytes` keeps the output size of the last call.
  const double render_us = median_us(21, 200, [&] {
    std::string out;
    // Every call starts from a fresh 4096-byte reservation, so any growth beyond it is part of the
    // measured time.
    out.reserve(4096);
    observability::render_registry(data, out);
    bytes = out.size();
  });
  // The same through the process-wide registry, lock included.
  for (const auto& [key, n] : data.requests) {
    // Records each of the 68 request keys once in the process-wide registry, so render_prometheus
    // renders comparable series under its lock.
    observability::record_tool_call(std::get<0>(key), std::get<1>(key), std::get<2>(key), 0.02);
  }
  const double locked_us = median_us(21, 200, [&] {
    std::string out;
    out.reserve(4096);
    (void)observability::render_prometheus(out);
  });
  std::printf("render_prometheus full registry (%zu bytes): %.1f us (lock held: %.1f us)\n", bytes,
              render_us, locked_us);

  // The process id in the folder name keeps concurrent runs from sharing token files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tw-token-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Writes t1000.json to t1099.json, each mapping "sha256:" plus the digest of "tok{i}" to
  // "tenant{i}", so "tok57" is found through t1057.json.
  for (int i = 0; i < 100; ++i) {
    std::ofstream(dir / ("t" + std::to_string(1000 + i) + ".json"))
        << "{\"sha256:" << cli::tenant::token_digest("tok" + std::to_string(i)) << "\":\"tenant"
        << i << "\"}";
  }
  // The loader's log output goes to /dev/null and stays out of the printed figures.
  std::ofstream sink("/dev/null");
  auto registry = cli::tenant::load_token_source(dir.string(), sink);
  // Nothing changes between calls, so this times the refresh path that finds no change.
  const double refresh_us = median_us(21, 200, [&] { cli::tenant::refresh_tokens(*registry); });
  const double resolve_us =
      median_us(21, 200, [&] { (void)cli::tenant::resolve_tenant(*registry, "tok57"); });
  std::printf("refresh_tokens, no change, 100 files: %.1f us; resolve_tenant: %.1f us\n",
              refresh_us, resolve_us);
  std::filesystem::remove_all(dir);
  return 0;
}
