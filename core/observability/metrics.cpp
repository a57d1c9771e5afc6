/*
 * Implements the registry. Each recorder takes the one mutex, finds or inserts its map entry and
 * bumps a counter or a histogram. read() refreshes the uptime and passes the data to a callback
 * under that same lock, and snapshot() copies the data through read(). The free functions forward
 * to one heap-allocated registry that is created on the first call.
 */
#include "core/observability/metrics.hpp"

#include <limits>

#include "core/util/clock.hpp"

namespace tarnwick::observability {
namespace {

// Subtraction overflows only when the signs differ. A negative b means the true result lies above
// the maximum, so the maximum is returned; otherwise the minimum. For example, a = max and b = -1
// gives max.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

}  // namespace

MetricsRegistry::MetricsRegistry() { data_.start_time = clock::now_unix(); }

void MetricsRegistry::record_tool_call(std::string_view server, std::string_view tool,
                                       std::string_view status, double latency_seconds) {
  std::lock_guard lock(mu_);
  // A tuple of views is compared against the stored tuple of strings through std::less<>, so
  // nothing is allocated until a key is seen for the first time.
  auto key = std::make_tuple(server, tool, status);
  auto it = data_.requests.find(key);
  if (it == data_.requests.end()) {
    it = data_.requests
             .emplace(std::make_tuple(std::string(server), std::string(tool), std::string(status)),
                      0)
             .first;
  }
  it->second += 1;
  auto hkey = std::make_tuple(server, tool);
  auto hit = data_.request_durations.find(hkey);
  if (hit == data_.request_durations.end()) {
    // with_buckets(7) gives 8 counts; the last one holds latencies above 5 s.
    hit = data_.request_durations
              .emplace(std::make_tuple(std::string(server), std::string(tool)),
                       Histogram::with_buckets(kDurationBounds.size()))
              .first;
  }
  // For example, 0.07 s exceeds 0.005, 0.01 and 0.05, so it lands in bucket 3 (0.05 < v <= 0.1).
  hit->second.observe(kDurationBounds, latency_seconds);
}

void MetricsRegistry::record_recall_seeds(std::string_view source, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = data_.recall_seeds.find(source);
  if (it == data_.recall_seeds.end()) it = data_.recall_seeds.emplace(std::string(source), 0).first;
  it->second += n;
}

void MetricsRegistry::record_recall_result(std::string_view layer, std::string_view source) {
  std::lock_guard lock(mu_);
  auto key = std::make_tuple(layer, source);
  auto it = data_.recall_results.find(key);
  if (it == data_.recall_results.end()) {
    it = data_.recall_results.emplace(std::make_tuple(std::string(layer), std::string(source)), 0)
             .first;
  }
  it->second += 1;
}

void MetricsRegistry::observe_activated_nodes(uint64_t n) {
  std::lock_guard lock(mu_);
  // For example, 600 nodes exceed 10, 50, 100 and 500, so the value lands in bucket 4.
  data_.activated_nodes.observe(kActivatedNodeBounds, static_cast<double>(n));
}

void MetricsRegistry::record_recall_audit_error() {
  std::lock_guard lock(mu_);
  data_.recall_audit_errors += 1;
}

void MetricsRegistry::read(const std::function<void(const MetricsData&)>& reader) {
  std::lock_guard lock(mu_);
  // The uptime is stored into the shared data on every read, so it reflects the latest read. It
  // goes negative if the clock stepped back, and never wraps.
  data_.uptime = saturating_sub(clock::now_unix(), data_.start_time);
  reader(data_);
}

MetricsData MetricsRegistry::snapshot() {
  MetricsData copy;
  // The copy is made inside read's lock, so every field comes from the same moment.
  read([&](const MetricsData& d) { copy = d; });
  return copy;
}

MetricsRegistry& metrics_registry() {
  // Never destroyed, so a detached thread recording late cannot touch a destroyed object.
  static MetricsRegistry* registry = new MetricsRegistry();
  return *registry;
}

// Forces the registry into existence ahead of its first recorder; the reference itself is
// discarded.
void metrics_registry_once_init() { (void)metrics_registry(); }

void record_tool_call(std::string_view server, std::string_view tool, std::string_view status,
                      double latency_seconds) {
  metrics_registry().record_tool_call(server, tool, status, latency_seconds);
}
void record_recall_seeds(std::string_view source, uint64_t n) {
  metrics_registry().record_recall_seeds(source, n);
}
void record_recall_result(std::string_view layer, std::string_view source) {
  metrics_registry().record_recall_result(layer, source);
}
void observe_activated_nodes(uint64_t n) { metrics_registry().observe_activated_nodes(n); }
void record_recall_audit_error() { metrics_registry().record_recall_audit_error(); }

}  // namespace tarnwick::observability
