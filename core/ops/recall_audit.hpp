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

inline constexpr int64_t kAuditMaxAgeSeconds = store::kAuditMaxAgeSeconds;
inline constexpr int64_t kAuditKeepRows = store::kAuditKeepRows;
inline constexpr uint64_t kAuditPruneEvery = store::kAuditPruneEvery;

// [{"id":…,"source":…},…] in seed order, compact.
std::string seeds_json(const RecallTrace& trace);
// [{"explain":…,"key":…},…] by key text byte-wise ascending, compact.
std::string results_json(const RecallTrace& trace);

// Writes the row, taking its time now; every 100th row the process writes then drops rows
// older than 30 days and all but the 10000 newest. Where writing would wait (the process holds
// writes back for a log restart, or another connection holds the write lock) the row is kept in
// the store's buffer and written by the next check-out instead, so the recall never waits on its
// own audit row. A row that cannot be written is logged and counted in the recall audit errors.
void write_recall_audit(const store::CausalStore& store, std::string_view query,
                        std::optional<std::string_view> task_tag, std::string_view server,
                        const RecallTrace& trace, int64_t latency_ms);

// Tests only: the number of rows written since the last retention.
uint64_t audit_writes_since_prune();
void set_audit_writes_since_prune(uint64_t n);

}  // namespace tarnwick::ops
