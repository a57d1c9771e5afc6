/*
 * Tests Prometheus text output. render_registry writes the counter and histogram families from a
 * MetricsData snapshot, and render_gauges appends the store gauges and uptime. lines_of and
 * has_line split the output so a test can look for one whole line without pinning the rest. The
 * cases cover empty families, cumulative buckets, the order of series by label value, the number
 * format of each sum, a gauge with no count, a negative uptime, and rendering from the
 * process-wide registry.
 */
#include "core/observability/prometheus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::observability {
namespace {

// Splits on '\n' without keeping the separators. A trailing newline adds no empty last element
// because the loop stops once start reaches the end: "a\n" gives {"a"}, while "a\n\nb" gives {"a",
// "", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Matches whole lines only, so looking for a sample ending in "} 1" does not match a line ending
// in "} 10".
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

TEST(Prometheus, FreshRegistryWritesEveryFamilyWithEmptyHistograms) {
  MetricsData data;
  std::string out;
  render_registry(data, out);
  // StoreGauges holds edges, facts and chunks in that order, as the expected text shows: 3 edges,
  // 2 facts, 7 chunks.
  render_gauges(StoreGauges{3, 2, 7}, 0, out);
  // Labelled families with no series print only their TYPE line. The unlabelled activated-nodes
  // histogram prints every bucket at 0 with a one-decimal sum, and the audit-error counter prints
  // 0.
  const std::string expected =
      "# TYPE tarnwick_requests_total counter\n"
      "# TYPE tarnwick_request_duration_seconds histogram\n"
      "# TYPE tarnwick_recall_seeds_total counter\n"
      "# TYPE tarnwick_recall_activated_nodes histogram\n"
      "tarnwick_recall_activated_nodes_bucket{le=\"10\"} 0\n"
      "tarnwick_recall_activated_nodes_bucket{le=\"50\"} 0\n"
      "tarnwick_recall_activated_nodes_bucket{le=\"100\"} 0\n"
      "tarnwick_recall_activated_nodes_bucket{le=\"500\"} 0\n"
      "tarnwick_recall_activated_nodes_bucket{le=\"1000\"} 0\n"
      "tarnwick_recall_activated_nodes_bucket{le=\"5000\"} 0\n"
      "tarnwick_recall_activated_nodes_bucket{le=\"+Inf\"} 0\n"
      "tarnwick_recall_activated_nodes_sum 0.0\n"
      "tarnwick_recall_activated_nodes_count 0\n"
      "# TYPE tarnwick_recall_results_total counter\n"
      "# TYPE tarnwick_recall_audit_errors_total counter\n"
      "tarnwick_recall_audit_errors_total 0\n"
      "# TYPE tarnwick_store_edges gauge\n"
      "tarnwick_store_edges 3\n"
      "# TYPE tarnwick_store_facts gauge\n"
      "tarnwick_store_facts 2\n"
      "# TYPE tarnwick_store_chunks gauge\n"
      "tarnwick_store_chunks 7\n"
      "# TYPE tarnwick_uptime_seconds gauge\n"
      "tarnwick_uptime_seconds 0\n";
  EXPECT_EQ(out, expected);
}

TEST(Prometheus, WorkedCases) {
  struct Case {
    const char* name;
    std::vector<double> latencies;  // tool calls of ("mcp-http", "search_facts", "ok")
    std::vector<std::string> expected_lines;
  };
  // Shared prefix of every duration bucket line; each case appends the le value and the expected
  // cumulative count.
  const std::string b =
      "tarnwick_request_duration_seconds_bucket{server=\"mcp-http\",tool=\"t\",le=";
  // For 0.03 s, the first bound at or above it is 0.05, so every bucket from 0.05 up to +Inf reads
  // 1. Duration sums print with six decimals: 0.001 + 0.2 + 9.0 gives 9.201000, and 9.0 shows up
  // only in +Inf.
  const Case cases[] = {
      {"one call of 0.03 s",
       {0.03},
       {"tarnwick_requests_total{server=\"mcp-http\",tool=\"t\",status=\"ok\"} 1",
        b + "\"0.005\"} 0", b + "\"0.01\"} 0", b + "\"0.05\"} 1", b + "\"0.1\"} 1", b + "\"5\"} 1",
        b + "\"+Inf\"} 1",
        "tarnwick_request_duration_seconds_sum{server=\"mcp-http\",tool=\"t\"} 0.030000",
        "tarnwick_request_duration_seconds_count{server=\"mcp-http\",tool=\"t\"} 1"}},
      {"exactly 0.1 s counts in the 0.1 bucket",
       {0.1},
       {b + "\"0.05\"} 0", b + "\"0.1\"} 1", b + "\"0.5\"} 1"}},
      {"buckets are cumulative and +Inf equals the count",
       {0.001, 0.2, 9.0},
       {b + "\"0.005\"} 1", b + "\"0.1\"} 1", b + "\"0.5\"} 2", b + "\"5\"} 2", b + "\"+Inf\"} 3",
        "tarnwick_request_duration_seconds_count{server=\"mcp-http\",tool=\"t\"} 3",
        "tarnwick_request_duration_seconds_sum{server=\"mcp-http\",tool=\"t\"} 9.201000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsData data;
    // operator[] creates the series, and it is then replaced with one sized from the bound count
    // before observe writes into it.
    auto& h = data.request_durations[{"mcp-http", "t"}];
    h = Histogram::with_buckets(kDurationBounds.size());
    for (double v : c.latencies) {
      h.observe(kDurationBounds, v);
      // Request counts live in their own map, so each latency also bumps the matching requests
      // entry.
      data.requests[{"mcp-http", "t", "ok"}] += 1;
    }
    std::string out;
    render_registry(data, out);
    for (const auto& line : c.expected_lines)
      EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
}

// Series are inserted out of order, yet must come out sorted by label value in byte order. So
// "error" comes before "ok", "mcp-http" before "mcp-stdio", "a" before "b", and "causal" before
// "facts".
TEST(Prometheus, SeriesSortByLabelValuesAndActivatedNodesKeepOneDecimal) {
  MetricsData data;
  data.requests[{"mcp-stdio", "a", "ok"}] = 1;
  data.requests[{"mcp-http", "b", "ok"}] = 2;
  data.requests[{"mcp-http", "a", "ok"}] = 3;
  data.requests[{"mcp-http", "a", "error"}] = 4;
  data.recall_results[{"facts", "spread"}] = 1;
  data.recall_results[{"causal", "seed"}] = 2;
  // 12 falls in the le=50 bucket and 6000 goes past 5000, so the counts read 0, 1, 1 and then 2 at
  // +Inf. The sum 6012 prints with one decimal.
  data.activated_nodes.observe(kActivatedNodeBounds, 12);
  data.activated_nodes.observe(kActivatedNodeBounds, 6000);
  std::string out;
  render_registry(data, out);
  const auto pos = [&](const std::string& s) { return out.find(s); };
  EXPECT_LT(pos("server=\"mcp-http\",tool=\"a\",status=\"error\""),
            pos("server=\"mcp-http\",tool=\"a\",status=\"ok\""));
  EXPECT_LT(pos("server=\"mcp-http\",tool=\"a\",status=\"ok\""), pos("tool=\"b\""));
  EXPECT_LT(pos("tool=\"b\""), pos("server=\"mcp-stdio\""));
  EXPECT_LT(pos("layer=\"causal\""), pos("layer=\"facts\""));
  EXPECT_TRUE(has_line(out, "tarnwick_recall_activated_nodes_bucket{le=\"10\"} 0"));
  EXPECT_TRUE(has_line(out, "tarnwick_recall_activated_nodes_bucket{le=\"50\"} 1"));
  EXPECT_TRUE(has_line(out, "tarnwick_recall_activated_nodes_bucket{le=\"5000\"} 1"));
  EXPECT_TRUE(has_line(out, "tarnwick_recall_activated_nodes_bucket{le=\"+Inf\"} 2"));
  EXPECT_TRUE(has_line(out, "tarnwick_recall_activated_nodes_sum 6012.0"));
}

TEST(Prometheus, UptimeSaturatesAtZeroWhenTheClockStepsBack) {
  std::string out;
  // A negative uptime is printed as 0 rather than as a negative gauge.
  render_gauges(StoreGauges{}, -42, out);
  EXPECT_TRUE(has_line(out, "tarnwick_uptime_seconds 0"));
}

TEST(Prometheus, AGaugeWithoutACountHasNoSampleWhileATrueZeroHasOne) {
  std::string out;
  // An edges count of nullopt leaves only the TYPE line, while a facts count of 0 still writes a
  // sample.
  render_gauges(StoreGauges{std::nullopt, 0, 5}, 9, out);
  EXPECT_EQ(out,
            "# TYPE tarnwick_store_edges gauge\n"
            "# TYPE tarnwick_store_facts gauge\n"
            "tarnwick_store_facts 0\n"
            "# TYPE tarnwick_store_chunks gauge\n"
            "tarnwick_store_chunks 5\n"
            "# TYPE tarnwick_uptime_seconds gauge\n"
            "tarnwick_uptime_seconds 9\n");
}

TEST(Prometheus, GlobalRenderReadsTheRegistry) {
  // Goes through the process-wide registry, so a tool name used only here keeps the count at 1.
  // render_prometheus must return a non-negative value.
  record_tool_call("mcp-http", "prom_probe_tool", "ok", 0.002);
  std::string out;
  EXPECT_GE(render_prometheus(out), 0);
  EXPECT_TRUE(has_line(
      out,
      "tarnwick_requests_total{server=\"mcp-http\",tool=\"prom_probe_tool\",status=\"ok\"} 1"));
}

}  // namespace
}  // namespace tarnwick::observability
