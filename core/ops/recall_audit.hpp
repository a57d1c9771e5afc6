// The recall_audit row written after every unified recall, and its retention. Safe from any
// thread; the retention counter is shared by every Memory of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ops/unified_recall.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::ops {

inline constexpr int64_t kAuditMaxAgeSeconds = 2592000;  // 30 days
inline constexpr int64_t kAuditKeepRows = 10000;
inline constexpr uint64_t kAuditPruneEvery = 100;

// [{"id":…,"source":…},…] in seed order, compact.
std::string seeds_json(const RecallTrace& trace);
// [{"explain":…,"key":…},…] by key text byte-wise ascending, compact.
std::string results_json(const RecallTrace& trace);

// Inserts the row; every 100th successful insert of the process then drops rows older than 30
// days and all but the 10000 newest.
[[nodiscard]] Status write_recall_audit(const store::CausalStore& store, std::string_view query,
                                        std::optional<std::string_view> task_tag,
                                        std::string_view server, const RecallTrace& trace,
                                        int64_t latency_ms);

// Tests only: the number of successful inserts since the last retention.
uint64_t audit_writes_since_prune();
void set_audit_writes_since_prune(uint64_t n);

}  // namespace tarnwick::ops
