/*
 * Turns a recall trace into a store::PendingAuditRow and hands it to store::write_audit_row,
 * serialising the seeds and the provenance as compact JSON arrays. Failures that the store reports
 * go to report_failure, which counts them in the metrics registry and logs a warning. The
 * retention counter accessors forward to the store.
 */
#include "core/ops/recall_audit.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/observability/metrics.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace tarnwick::ops {

namespace {

void report_failure(const Error& error) {
  observability::record_recall_audit_error();
  log::warn("tarnwick::memory::ops",
            fmt::format("recall audit write failed (recall unaffected): {}", error.to_string()));
}

// A failed dump empties the whole array, not just the entry that failed.
std::string dump_or_empty(const nlohmann::json& array) {
  try {
    return array.dump();
  } catch (const nlohmann::json::exception&) {
    // Texts that are not valid UTF-8 cannot be written as JSON.
    return "[]";
  }
}

}  // namespace

std::string seeds_json(const RecallTrace& trace) {
  nlohmann::json array = nlohmann::json::array();
  // Seeds keep the order they have in the trace.
  for (const auto& s : trace.seeds) array.push_back({{"id", s.id}, {"source", s.source}});
  return dump_or_empty(array);
}

std::string results_json(const RecallTrace& trace) {
  nlohmann::json array = nlohmann::json::array();
  // std::map iterates its keys in byte-wise order already.
  for (const auto& [key, label] : trace.provenance) {
    // nlohmann's default object sorts its names, so "explain" is written before "key" in every
    // element.
    array.push_back({{"explain", label}, {"key", key}});
  }
  return dump_or_empty(array);
}

void write_recall_audit(const store::CausalStore& store, std::string_view query,
                        std::optional<std::string_view> task_tag, std::string_view server,
                        const RecallTrace& trace, int64_t latency_ms) {
  // The reporter is registered on every call, before the row is handed over, so the store has it
  // for this row.
  store::set_audit_failure_reporter(&report_failure);
  store::PendingAuditRow row;
  row.created_at = clock::now_unix();
  row.query = std::string(query);
  if (task_tag) row.task_tag = std::string(*task_tag);
  row.server = std::string(server);
  row.mode = trace.mode;
  row.seeds_json = seeds_json(trace);
  row.activated_nodes = trace.activated_nodes;
  row.max_hop = static_cast<int64_t>(trace.max_hop);
  row.results_json = results_json(trace);
  row.latency_ms = latency_ms;
  // Counts the facts and edges the trace kept after the limit was applied, not the candidates
  // searched.
  row.result_count = static_cast<uint64_t>(trace.facts.size() + trace.edges.size());
  store::write_audit_row(store, std::move(row));
}

uint64_t audit_writes_since_prune() { return store::audit_rows_since_prune(); }
void set_audit_writes_since_prune(uint64_t n) { store::set_audit_rows_since_prune(n); }

}  // namespace tarnwick::ops
