#include "core/ops/recall_audit.hpp"

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::ops {

namespace {

std::atomic<uint64_t> g_writes{0};

// Both delete steps; the second runs only after the first succeeded.
Status prune(const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto old, conn->prepare("DELETE FROM recall_audit WHERE created_at < ?1"));
  old->bind(1, clock::now_unix() - kAuditMaxAgeSeconds);
  TW_TRY(old->run());
  // Every row outside the 10000 highest ids, that is the lowest (count - 10000) ids: counted
  // through the small created_at index and deleted from the low end, so a prune reads the
  // hundred or so rows it removes rather than walking ten thousand full rows down from the top.
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_immediate(*conn));
  int64_t rows = 0;
  {
    TW_ASSIGN_OR_RETURN(auto count, conn->prepare("SELECT count(*) FROM recall_audit"));
    TW_ASSIGN_OR_RETURN(bool found, count->step());
    if (found) rows = count->int64_at(0);
  }
  if (rows > kAuditKeepRows) {
    TW_ASSIGN_OR_RETURN(auto excess,
                        conn->prepare("DELETE FROM recall_audit WHERE id IN (SELECT id FROM "
                                      "recall_audit ORDER BY id ASC LIMIT ?1)"));
    excess->bind(1, rows - kAuditKeepRows);
    TW_TRY(excess->run());
  }
  return tx.commit();
}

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
  for (const auto& s : trace.seeds) array.push_back({{"id", s.id}, {"source", s.source}});
  return dump_or_empty(array);
}

std::string results_json(const RecallTrace& trace) {
  nlohmann::json array = nlohmann::json::array();
  // std::map iterates its keys in byte-wise order already.
  for (const auto& [key, label] : trace.provenance) {
    array.push_back({{"explain", label}, {"key", key}});
  }
  return dump_or_empty(array);
}

Status write_recall_audit(const store::CausalStore& store, std::string_view query,
                          std::optional<std::string_view> task_tag, std::string_view server,
                          const RecallTrace& trace, int64_t latency_ms) {
  {
    TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
    TW_ASSIGN_OR_RETURN(
        auto ins,
        conn->prepare("INSERT INTO recall_audit (created_at, query, task_tag, server, mode, "
                      "seeds_json, activated_nodes, max_hop, results_json, latency_ms, "
                      "result_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    ins->bind(1, clock::now_unix()).bind(2, query).bind(3, task_tag).bind(4, server);
    ins->bind(5, trace.mode).bind(6, seeds_json(trace)).bind(7, trace.activated_nodes);
    ins->bind(8, static_cast<int64_t>(trace.max_hop)).bind(9, results_json(trace));
    ins->bind(10, latency_ms);
    ins->bind(11, static_cast<uint64_t>(trace.facts.size() + trace.edges.size()));
    TW_TRY(ins->run());
    if (g_writes.fetch_add(1) + 1 < kAuditPruneEvery) return ok_status();
    g_writes.store(0);
  }
  return prune(store);
}

uint64_t audit_writes_since_prune() { return g_writes.load(); }
void set_audit_writes_since_prune(uint64_t n) { g_writes.store(n); }

}  // namespace tarnwick::ops
