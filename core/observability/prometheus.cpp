/*
 * Builds the Prometheus text exposition by appending to a caller's string. type_line, sample and
 * label write single lines and label lists. histogram turns the registry's non-cumulative counts
 * into cumulative le buckets, followed by _sum and _count. render_registry writes the families in
 * a fixed order, render_gauges adds the store gauges and the uptime, and render_prometheus runs
 * render_registry inside the registry's read callback so the lock covers every family.
 */
#include "core/observability/prometheus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

namespace tarnwick::observability {
namespace {

// The bucket bounds as their shortest decimal texts, in the order of the registry's bounds.
constexpr std::array<std::string_view, 7> kDurationLe{"0.005", "0.01", "0.05", "0.1",
                                                      "0.5",   "1",    "5"};
// These texts must match the numeric bounds by hand, position for position.
constexpr std::array<std::string_view, 6> kActivatedLe{"10", "50", "100", "500", "1000", "5000"};
// Tables of different lengths fail to compile, but equal lengths with different values do not.
static_assert(kDurationLe.size() == kDurationBounds.size());
static_assert(kActivatedLe.size() == kActivatedNodeBounds.size());

void type_line(std::string& out, std::string_view family, std::string_view type) {
  out += "# TYPE ";
  out += family;
  out += ' ';
  out += type;
  out += '\n';
}

// Formats the number straight into out, with no temporary string.
void append_uint(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// `name{labels} value\n`, the braces left out when there are no labels.
void sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// Puts a comma before every label except the first and copies the value as it is.
void label(std::string& labels, std::string_view key, std::string_view value) {
  if (!labels.empty()) labels += ',';
  labels += key;
  labels += "=\"";
  labels += value;
  labels += '"';
}

template <size_t N>
void histogram(std::string& out, std::string_view family, const std::string& base_labels,
               const std::array<std::string_view, N>& les, const Histogram& h,
               std::string_view sum_text) {
  const std::string bucket = std::string(family) + "_bucket";
  uint64_t running = 0;
  std::string labels;
  // Runs N+1 times: N finite buckets, then +Inf. running accumulates, so each le holds all values
  // up to its bound. For example, counts {2,0,1,0,0,0,0,3} give 2,2,3,3,3,3,3 and +Inf 6. A
  // histogram with fewer counts adds 0 for the missing ones.
  for (size_t i = 0; i <= N; ++i) {
    running += i < h.counts.size() ? h.counts[i] : 0;
    labels = base_labels;
    // labels is reset from base_labels on each pass, so every line carries exactly one le.
    label(labels, "le", i < N ? les[i] : std::string_view("+Inf"));
    sample(out, bucket, labels, std::to_string(running));
  }
  sample(out, std::string(family) + "_sum", base_labels, sum_text);
  sample(out, std::string(family) + "_count", base_labels, std::to_string(h.count));
}

}  // namespace

void render_registry(const MetricsData& data, std::string& out) {
  // std::map keeps its keys in byte order of the label values, first label first.
  type_line(out, "tarnwick_requests_total", "counter");
  for (const auto& [key, n] : data.requests) {
    std::string labels;
    label(labels, "server", std::get<0>(key));
    label(labels, "tool", std::get<1>(key));
    label(labels, "status", std::get<2>(key));
    sample(out, "tarnwick_requests_total", labels, std::to_string(n));
  }

  type_line(out, "tarnwick_request_duration_seconds", "histogram");
  for (const auto& [key, h] : data.request_durations) {
    std::string labels;
    label(labels, "server", std::get<0>(key));
    label(labels, "tool", std::get<1>(key));
    // Latency sums are written with six decimals.
    histogram(out, "tarnwick_request_duration_seconds", labels, kDurationLe, h,
              fmt::format("{:.6f}", h.sum));
  }

  type_line(out, "tarnwick_recall_seeds_total", "counter");
  for (const auto& [source, n] : data.recall_seeds) {
    std::string labels;
    label(labels, "source", source);
    sample(out, "tarnwick_recall_seeds_total", labels, std::to_string(n));
  }

  type_line(out, "tarnwick_recall_activated_nodes", "histogram");
  // With empty base labels, this family's samples carry only le. Its sum is written with one
  // decimal.
  histogram(out, "tarnwick_recall_activated_nodes", std::string(), kActivatedLe,
            data.activated_nodes, fmt::format("{:.1f}", data.activated_nodes.sum));

  type_line(out, "tarnwick_recall_results_total", "counter");
  for (const auto& [key, n] : data.recall_results) {
    std::string labels;
    label(labels, "layer", std::get<0>(key));
    label(labels, "source", std::get<1>(key));
    sample(out, "tarnwick_recall_results_total", labels, std::to_string(n));
  }

  type_line(out, "tarnwick_recall_audit_errors_total", "counter");
  // The audit-error counter has no labels, so it is written directly as a single sample.
  out += "tarnwick_recall_audit_errors_total ";
  append_uint(out, data.recall_audit_errors);
  out += '\n';
}

void render_gauges(const StoreGauges& gauges, int64_t uptime_seconds, std::string& out) {
  // The TYPE line is always written; a sample follows only when the count is present.
  const auto gauge = [&out](std::string_view name, std::optional<int64_t> value) {
    type_line(out, name, "gauge");
    if (value) sample(out, name, {}, std::to_string(*value));
  };
  gauge("tarnwick_store_edges", gauges.edges);
  gauge("tarnwick_store_facts", gauges.facts);
  gauge("tarnwick_store_chunks", gauges.chunks);
  // Negative uptime is clamped to 0 before it is written.
  gauge("tarnwick_uptime_seconds", std::max<int64_t>(uptime_seconds, 0));
}

int64_t render_prometheus(std::string& out) {
  int64_t uptime = 0;
  // Rendering happens inside the lock, and the uptime comes from the same read, so the families
  // and the returned uptime agree.
  metrics_registry().read([&](const MetricsData& data) {
    render_registry(data, out);
    uptime = data.uptime;
  });
  return uptime;
}

}  // namespace tarnwick::observability
