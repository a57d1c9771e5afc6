/*
 * Exercises the metrics layer. Histogram::bucket_of places a value against a list of bounds, and
 * MetricsRegistry keeps counters and histograms under label tuples and returns them through
 * snapshot(). Uptime is measured from the fake clock's time at construction, and the free
 * functions all reach one process-wide registry.
 */
#include "core/observability/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/util/clock.hpp"

namespace tarnwick::observability {
namespace {

TEST(Histogram, BoundsAreInclusiveAndOverflowGoesLast) {
  struct Case {
    double v;
    size_t bucket;
  };
  // Bucket i takes values above bound i-1 up to and including bound i, so 0.1 lands in bucket 3
  // and 0.100001 in bucket 4. 7.5 is above every bound and goes to the last, overflow bucket, and
  // -1.0 falls into bucket 0.
  const Case durations[] = {{0.0, 0}, {0.005, 0}, {0.02, 2}, {0.1, 3}, {0.100001, 4},
                            {1.0, 5}, {5.0, 6},   {7.5, 7},  {-1.0, 0}};
  for (const auto& c : durations) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Histogram::bucket_of(kDurationBounds, c.v), c.bucket);
  }
  // With the node bounds, 10 is still inside bucket 0, while 5001 passes the last bound of 5000
  // and goes to overflow bucket 6.
  const Case nodes[] = {{0, 0}, {10, 0}, {11, 1}, {5000, 5}, {5001, 6}};
  for (const auto& c : nodes) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Histogram::bucket_of(kActivatedNodeBounds, c.v), c.bucket);
  }
}

// Requests are keyed by server, tool and status, but durations only by server and tool. The ok
// call and the error call therefore share one histogram: its sum is 0.02 + 7.5 = 7.52, with one
// count in bucket 2 and one in overflow bucket 7.
TEST(MetricsRegistry, ToolCallsCountByStatusAndShareOneHistogram) {
  MetricsRegistry reg;
  reg.record_tool_call("mcp-stdio", "search_facts", "ok", 0.02);
  reg.record_tool_call("mcp-stdio", "search_facts", "error", 7.5);
  reg.record_tool_call("mcp-http", "search_facts", "ok", 0.1);
  MetricsData d = reg.snapshot();
  ASSERT_EQ(d.requests.size(), 3u);
  EXPECT_EQ((d.requests.at({"mcp-stdio", "search_facts", "ok"})), 1u);
  EXPECT_EQ((d.requests.at({"mcp-stdio", "search_facts", "error"})), 1u);
  ASSERT_EQ(d.request_durations.size(), 2u);
  const Histogram& h = d.request_durations.at({"mcp-stdio", "search_facts"});
  EXPECT_EQ(h.count, 2u);
  EXPECT_DOUBLE_EQ(h.sum, 7.52);
  EXPECT_EQ(h.counts, (std::vector<uint64_t>{0, 0, 1, 0, 0, 0, 0, 1}));
  const Histogram& h2 = d.request_durations.at({"mcp-http", "search_facts"});
  EXPECT_EQ(h2.counts, (std::vector<uint64_t>{0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(MetricsRegistry, RecallCountersAndActivatedNodes) {
  MetricsRegistry reg;
  reg.record_recall_seeds("semantic", 0);
  reg.record_recall_seeds("bm25", 3);
  reg.record_recall_seeds("bm25", 4);
  reg.record_recall_result("facts", "seed");
  reg.record_recall_result("facts", "seed");
  reg.record_recall_result("causal", "spread");
  reg.observe_activated_nodes(11);
  reg.observe_activated_nodes(5001);
  reg.record_recall_audit_error();
  MetricsData d = reg.snapshot();
  ASSERT_EQ(d.recall_seeds.count("semantic"), 1u);  // a zero count still creates the entry
  EXPECT_EQ(d.recall_seeds.at("semantic"), 0u);
  // Seed counts add up across calls for each source: 3 + 4 = 7.
  EXPECT_EQ(d.recall_seeds.at("bm25"), 7u);
  EXPECT_EQ((d.recall_results.at({"facts", "seed"})), 2u);
  EXPECT_EQ((d.recall_results.at({"causal", "spread"})), 1u);
  // 11 lands in bucket 1 and 5001 in overflow bucket 6, and the sum is 11 + 5001 = 5012.
  EXPECT_EQ(d.activated_nodes.counts, (std::vector<uint64_t>{0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(d.activated_nodes.count, 2u);
  EXPECT_DOUBLE_EQ(d.activated_nodes.sum, 5012.0);
  EXPECT_EQ(d.recall_audit_errors, 1u);
}

TEST(MetricsRegistry, UptimeCountsFromCreation) {
  clock::ScopedFakeClock fake(1'000'000);
  MetricsRegistry reg;
  // The registry is created at 1,000,000 and the clock has not moved, so uptime starts at 0.
  EXPECT_EQ(reg.snapshot().uptime, 0);
  fake.advance(5);
  MetricsData d = reg.snapshot();
  EXPECT_EQ(d.start_time, 1'000'000);
  EXPECT_EQ(d.uptime, 5);
  fake.set(INT64_MIN + 1);  // a clock far before the start saturates instead of wrapping
  // (INT64_MIN + 1) - 1,000,000 would fall below INT64_MIN, so the snapshot reports INT64_MIN
  // itself.
  EXPECT_EQ(reg.snapshot().uptime, INT64_MIN);
}

// Eight threads each record 1000 calls under a key that none of them has created yet. All 8 × 1000
// = 8000 calls must land in a single requests entry and a single histogram.
TEST(MetricsRegistry, ConcurrentRecordersOfANewKeyMeetInOneEntry) {
  MetricsRegistry reg;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) reg.record_tool_call("mcp-http", "remember", "ok", 0.001);
    });
  }
  for (auto& t : threads) t.join();
  MetricsData d = reg.snapshot();
  ASSERT_EQ(d.requests.size(), 1u);
  EXPECT_EQ(d.requests.begin()->second, 8000u);
  EXPECT_EQ(d.request_durations.begin()->second.count, 8000u);
}

TEST(MetricsRegistry, ProcessWideFunctionsReachOneRegistry) {
  // The registry is shared by the whole process, so the tool name is used only here to keep its
  // count at exactly 1. The address check shows that every call to metrics_registry() returns the
  // same object.
  metrics_registry_once_init();
  MetricsRegistry* first = &metrics_registry();
  record_tool_call("test-label", "metrics_test_tool", "ok", 0.0);
  EXPECT_EQ(first, &metrics_registry());
  EXPECT_EQ((metrics_registry().snapshot().requests.at({"test-label", "metrics_test_tool", "ok"})),
            1u);
}

}  // namespace
}  // namespace tarnwick::observability
