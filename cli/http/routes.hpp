// The operator routes of the HTTP service (/metrics, /debug/recall, /debug/recalls, /health,
// /healthz, /readyz) and the sync root folder. RouteState is shared by every request; store,
// graph and model work runs on the blocking pool, health answers on the I/O thread.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/http/message.hpp"
#include "cli/http/router.hpp"
#include "cli/mcp/pool.hpp"
#include "core/store/audit.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::memory {
class Memory;
}

namespace tarnwick::cli::commands::misc {

struct RouteState {
  store::CausalStore store;                // the store the command opened, in both modes
  std::shared_ptr<memory::Memory> memory;  // the route memory ("mcp-http", no prewarm)
  std::shared_ptr<mcp::BlockingPool> pool;
};

// The six operator routes. With `auth_token`, /metrics and /debug/* sit behind the bearer guard;
// the Host and Origin checks of `allowed_hosts` stand in front of that guard.
http::Router http_router(std::shared_ptr<const RouteState> state,
                         const std::optional<std::string>& auth_token,
                         const std::vector<std::string>& allowed_hosts);

// TARNWICK_SYNC_ROOT trimmed when not blank; else HOME (or "." when unset or not valid text)
// joined with .local/share/tarnwick/sync. Creates nothing.
std::filesystem::path sync_root_dir();

// 200 "ok", touching nothing.
http::Response health();
// 200 when the chunks can be counted, else 503; empty body either way.
http::Response readyz(const RouteState& state);
// The Prometheus exposition of the registry and the store's counts; always 200. A count the store
// cannot give has no sample (see render_gauges) and a warning in the log.
http::Response metrics(const RouteState& state);

// The newest 100 rows of the recall audit trail, newest first.
[[nodiscard]] Result<std::vector<store::RecallAuditRow>> read_recall_audit(
    const store::CausalStore& store);
// {"recalls":[...]} or {"error":"..."}, keys in byte order.
std::string debug_recalls_json(const Result<std::vector<store::RecallAuditRow>>& rows);

// The `topk` rule: unsigned decimal with an optional "+", else 10; clamped to 1..50.
uint64_t parse_topk(const std::optional<std::string>& value);
// application/x-www-form-urlencoded pairs; a later name wins.
std::map<std::string, std::string> parse_query_string(std::string_view query);
// One unified recall over the route memory, as the /debug/recall answer object.
nlohmann::json recall_trace_json(memory::Memory& memory, const std::string& query, uint64_t limit);

}  // namespace tarnwick::cli::commands::misc
