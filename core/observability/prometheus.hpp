// The Prometheus text exposition of the metrics registry. Pure text building; render_prometheus
// holds the registry lock while it writes, so one scrape is a consistent snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/observability/metrics.hpp"

namespace tarnwick::observability {

// The counts of the server's own store shown after the registry's families; empty where the
// count could not be read.
struct StoreGauges {
  std::optional<int64_t> edges;
  std::optional<int64_t> facts;
  std::optional<int64_t> chunks;
};

// Appends the registry's six families (requests, durations, seeds, activated nodes, results,
// audit errors) to `out`, each with its TYPE line and its series sorted by label values.
void render_registry(const MetricsData& data, std::string& out);

// Appends the three store gauges and the uptime. A gauge without a count keeps its TYPE line and
// has no sample: a scraper then sees no value rather than a false 0. An uptime below 0 (the clock
// stepped back) is written as 0.
void render_gauges(const StoreGauges& gauges, int64_t uptime_seconds, std::string& out);

// render_registry over the process-wide registry, under its lock; returns the registry's uptime
// in seconds as of this read.
int64_t render_prometheus(std::string& out);

}  // namespace tarnwick::observability
