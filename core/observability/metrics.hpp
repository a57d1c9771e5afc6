// The process-wide metrics registry: tool-call counters and latencies, recall seed/result counters,
// the activated-node histogram and the recall-audit error count. Safe from any thread: one mutex
// guards everything and is held only for one update or one read, never across I/O or another lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tarnwick::observability {

// Upper bounds of the request-duration buckets, in seconds.
inline constexpr std::array<double, 7> kDurationBounds{0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0};
// Upper bounds of the activated-node buckets.
inline constexpr std::array<double, 6> kActivatedNodeBounds{10, 50, 100, 500, 1000, 5000};

// Non-cumulative buckets: counts[i] holds bounds[i-1] < v <= bounds[i]; the last count holds the
// values above the last bound.
struct Histogram {
  std::vector<uint64_t> counts;
  double sum = 0.0;
  uint64_t count = 0;

  static Histogram with_buckets(size_t bounds) {
    return Histogram{std::vector<uint64_t>(bounds + 1), 0.0, 0};
  }
  // The bucket index of `v`: how many bounds it exceeds.
  template <size_t N>
  static size_t bucket_of(const std::array<double, N>& bounds, double v) {
    size_t i = 0;
    for (double b : bounds) i += v > b ? 1 : 0;
    return i;
  }
  template <size_t N>
  void observe(const std::array<double, N>& bounds, double v) {
    counts[bucket_of(bounds, v)] += 1;
    sum += v;
    count += 1;
  }
};

// Everything the registry holds. Maps use transparent comparison so lookups take views.
struct MetricsData {
  // (server, tool, status) -> calls
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t, std::less<>> requests;
  // (server, tool) -> latency histogram in seconds
  std::map<std::tuple<std::string, std::string>, Histogram, std::less<>> request_durations;
  // source -> seeds found
  std::map<std::string, uint64_t, std::less<>> recall_seeds;
  Histogram activated_nodes = Histogram::with_buckets(kActivatedNodeBounds.size());
  // (layer, source) -> fused results
  std::map<std::tuple<std::string, std::string>, uint64_t, std::less<>> recall_results;
  uint64_t recall_audit_errors = 0;
  int64_t start_time = 0;  // unix seconds at creation
  int64_t uptime = 0;      // seconds, as of the last read
};

class MetricsRegistry {
 public:
  // Takes the start time from clock::now_unix().
  MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  void record_tool_call(std::string_view server, std::string_view tool, std::string_view status,
                        double latency_seconds);
  void record_recall_seeds(std::string_view source, uint64_t n);
  void record_recall_result(std::string_view layer, std::string_view source);
  void observe_activated_nodes(uint64_t n);
  void record_recall_audit_error();

  // Computes and stores the uptime, then hands the data to `reader` with the lock held. The reader
  // must not block or take another lock.
  void read(const std::function<void(const MetricsData&)>& reader);
  // A copy taken the same way as read().
  MetricsData snapshot();

 private:
  std::mutex mu_;
  MetricsData data_;  // guarded by mu_
};

// Creates the process-wide registry on first use (exactly once across threads); never destroyed.
void metrics_registry_once_init();
MetricsRegistry& metrics_registry();

void record_tool_call(std::string_view server, std::string_view tool, std::string_view status,
                      double latency_seconds);
void record_recall_seeds(std::string_view source, uint64_t n);
void record_recall_result(std::string_view layer, std::string_view source);
void observe_activated_nodes(uint64_t n);
void record_recall_audit_error();

}  // namespace tarnwick::observability
