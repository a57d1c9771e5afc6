/*
 * Builds the operator routes of the HTTP service and the helpers they answer with. http_router
 * puts /metrics, /debug/recall and /debug/recalls behind the host guard, chained with a bearer
 * guard when a token is given. /health and /healthz answer inside their handler, while /readyz and
 * the guarded routes go to the blocking pool. Each pool route is a plain function of RouteState
 * and Request, wrapped by on_pool, which posts it to state->pool and hands its result, through
 * answer_or_500, to the Respond callback.
 */
#include "cli/http/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "cli/http/auth.hpp"
#include "cli/http/host_check.hpp"
#include "cli/lib.hpp"
#include "cli/mcp/jsonrpc.hpp"
#include "core/config/config.hpp"
#include "core/observability/prometheus.hpp"
#include "core/ops/unified_recall.hpp"
#include "core/store/edges.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

namespace bhttp = http::bhttp;

constexpr std::string_view kTarget = "tarnwick_cli::http";
constexpr int64_t kAuditListLimit = 100;
constexpr uint64_t kDefaultTopk = 10;
constexpr uint64_t kMaxTopk = 50;

// Counts only facts whose valid_to is NULL. A query that yields no row gives 0, while a failed
// checkout, prepare or step comes back as an error that gauge_count leaves out of the metrics.
Result<int64_t> count_live_facts(const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("SELECT COUNT(*) FROM agent_facts WHERE valid_to IS NULL"));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return int64_t{0};
  return stmt->get_int64(0);
}

// A count the store could not give (a lock held past the busy timeout, a damaged file) is no count
// at all: a 0 in its place would read as an emptied store. It is logged instead.
std::optional<int64_t> gauge_count(std::string_view gauge, const Result<int64_t>& count) {
  if (count.ok()) return *count;
  log::warn(kTarget, "store gauge left out: its count failed",
            {{"gauge", gauge}, {"error", count.error().to_string()}});
  return std::nullopt;
}

// Runs `work` on the blocking pool and answers with its response.
http::Handler on_pool(std::shared_ptr<const RouteState> state,
                      http::Response (*work)(const RouteState&, const http::Request&)) {
  // The state pointer is copied into the pool task, so RouteState stays alive until the posted
  // work has run, whatever happens to the router meanwhile.
  return [state = std::move(state), work](http::RequestPtr req, http::Respond respond) {
    state->pool->post([state, work, req = std::move(req), respond = std::move(respond)] {
      respond(http::answer_or_500([&] { return work(*state, *req); }));
    });
  };
}

// Returns -1 for anything that is not a hex digit, which makes form_decode keep the '%' and the
// following characters as they are.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A '%' is decoded only when two hex digits follow it: "a%2Bb" becomes "a+b", while "%zz" or a
  // trailing "%4" stays literal.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // Example: "%41" gives 4*16+1 = 65. The i += 2 here, together with the loop's ++i, steps
      // past the '%' and both digits.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

http::Response metrics_route(const RouteState& state, const http::Request&) {
  return metrics(state);
}
http::Response readyz_route(const RouteState& state, const http::Request&) { return readyz(state); }
http::Response recalls_route(const RouteState& state, const http::Request&) {
  return http::json_response(debug_recalls_json(read_recall_audit(state.store)));
}
// A missing query becomes the empty string, and a missing topk reaches parse_topk as nullopt,
// giving 10.
http::Response recall_route(const RouteState& state, const http::Request& req) {
  const auto params = parse_query_string(http::request_query(req));
  const auto q = params.find("query");
  const auto k = params.find("topk");
  const std::string query = q == params.end() ? std::string() : q->second;
  const uint64_t limit =
      parse_topk(k == params.end() ? std::nullopt : std::optional<std::string>(k->second));
  // A recall that throws is answered as a JSON body with an "error" key instead of reaching
  // answer_or_500.
  try {
    return http::json_response(mcp::dump(recall_trace_json(*state.memory, query, limit)));
  } catch (const std::exception& e) {
    return http::json_response(
        mcp::dump(nlohmann::json{{"error", fmt::format("recall task failed: {}", e.what())}}));
  }
}

}  // namespace

http::Response health() { return http::text_response(200, "ok"); }

http::Response readyz(const RouteState& state) {
  // Readiness means only that the chunk count succeeds; the count itself is discarded.
  return http::empty_response(store::count_chunks(state.store).ok() ? 200 : 503);
}

http::Response metrics(const RouteState& state) {
  std::string out;
  out.reserve(4096);
  // The registry is appended to `out`, and the value returned is passed on to render_gauges as the
  // uptime.
  const int64_t uptime = observability::render_prometheus(out);
  observability::StoreGauges gauges;
  gauges.edges = gauge_count("tarnwick_store_edges", store::count_edges(state.store));
  gauges.facts = gauge_count("tarnwick_store_facts", count_live_facts(state.store));
  gauges.chunks = gauge_count("tarnwick_store_chunks", store::count_chunks(state.store));
  observability::render_gauges(gauges, uptime, out);
  return http::text_response(200, out);
}

Result<std::vector<store::RecallAuditRow>> read_recall_audit(const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("SELECT id, created_at, query, task_tag, server, mode, "
                                    "seeds_json, activated_nodes, max_hop, results_json, "
                                    "latency_ms, result_count FROM recall_audit ORDER BY id DESC "
                                    "LIMIT ?1"));
  // Binds ?1 to kAuditListLimit, so together with ORDER BY id DESC at most 100 rows come back,
  // highest id first.
  stmt->bind(1, kAuditListLimit);
  return store::collect_recall_audit_rows(*stmt);
}

std::string debug_recalls_json(const Result<std::vector<store::RecallAuditRow>>& rows) {
  // On failure the store's error text is returned in place of the list, as {"error":"..."}.
  if (!rows.ok()) return mcp::dump(nlohmann::json{{"error", rows.error().to_string()}});
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : *rows) {
    list.push_back(nlohmann::json{
        {"activated_nodes", r.activated_nodes},
        {"created_at", r.created_at},
        {"id", r.id},
        {"latency_ms", r.latency_ms},
        {"max_hop", r.max_hop},
        {"mode", r.mode},
        {"query", r.query},
        {"result_count", r.result_count},
        {"results", r.results_json},
        {"seeds", r.seeds_json},
        {"server", r.server},
        {"task_tag", r.task_tag ? nlohmann::json(*r.task_tag) : nlohmann::json(nullptr)},
    });
  }
  return mcp::dump(nlohmann::json{{"recalls", std::move(list)}});
}

uint64_t parse_topk(const std::optional<std::string>& value) {
  uint64_t n = kDefaultTopk;
  if (value) {
    std::string_view v = *value;
    // Only one leading '+' is stripped: "+5" gives 5, but "++5" fails to parse and falls back to
    // 10.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
    // The whole text must parse. "5x", "-3" (rejected for an unsigned type) and an overflowing
    // value all keep the default 10. A parsed "0" is later clamped to 1, and "999" to 50.
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) n = parsed;
  }
  return std::clamp<uint64_t>(n, 1, kMaxTopk);
}

std::map<std::string, std::string> parse_query_string(std::string_view query) {
  std::map<std::string, std::string> out;
  // Splits on '&' before decoding, so an encoded %26 or %3D inside a name or value does not split
  // it. Empty pairs such as the middle of "a=1&&b=2" are skipped. A name without '=' gets an empty
  // value, and insert_or_assign makes "topk=5&topk=7" give 7.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      std::string name = form_decode(pair.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

nlohmann::json recall_trace_json(memory::Memory& memory, const std::string& query, uint64_t limit) {
  clock::Timer timer;
  ops::RecallTrace trace = ops::unified_recall(memory, query, std::nullopt, std::nullopt, limit);
  struct Item {
    std::string key;
    std::string content;
    uint64_t rank;
  };
  std::vector<Item> items;
  items.reserve(trace.facts.size() + trace.edges.size());
  // The "fact:" and "causal:" keys tell the two kinds apart and are the keys later looked up in
  // trace.provenance.
  for (const auto& [rank, f] : trace.facts) {
    items.push_back({fmt::format("fact:{}", f.id),
                     fmt::format("[{}] {} = \"{}\"", f.scope, f.key, f.value), rank});
  }
  for (const auto& [rank, e] : trace.edges) {
    items.push_back({fmt::format("causal:{}", e.id),
                     fmt::format("\"{}\" →({})→ \"{}\"", e.decision, e.relation, e.outcome), rank});
  }
  // stable_sort keeps facts ahead of edges at an equal rank, and keeps each list's own order.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.rank < b.rank; });
  nlohmann::json out = nlohmann::json::object();
  out["query"] = query;
  out["mode"] = trace.mode;
  // Read after the recall and the sort, so the latency covers both but not the JSON built below.
  out["latency_ms"] = timer.elapsed_ms();
  nlohmann::json seeds = nlohmann::json::array();
  for (const auto& s : trace.seeds) seeds.push_back({{"id", s.id}, {"source", s.source}});
  out["seeds"] = std::move(seeds);
  out["activated_nodes"] = trace.activated_nodes;
  out["max_hop"] = trace.max_hop;
  nlohmann::json hops = nlohmann::json::array();
  for (uint64_t h : trace.hop_counts) hops.push_back(h);
  out["hop_counts_surfaced"] = std::move(hops);
  nlohmann::json results = nlohmann::json::array();
  for (const auto& item : items) {
    // A result with no provenance entry gets "explain": null.
    auto explain = trace.provenance.find(item.key);
    results.push_back(
        {{"content", item.content},
         {"explain", explain == trace.provenance.end() ? nlohmann::json(nullptr)
                                                       : nlohmann::json(explain->second)},
         {"key", item.key},
         {"rank", item.rank}});
  }
  out["results"] = std::move(results);
  return out;
}

std::filesystem::path sync_root_dir() {
  if (auto v = config::setting("TARNWICK_SYNC_ROOT")) {
    const std::string_view t = trim_ascii(*v);
    if (!t.empty()) return std::filesystem::path(std::string(t));
  }
  const auto home = config::env_text("HOME");
  return std::filesystem::path(home ? *home : std::string(".")) / ".local/share/tarnwick" / "sync";
}

http::Router http_router(std::shared_ptr<const RouteState> state,
                         const std::optional<std::string>& auth_token,
                         const std::vector<std::string>& allowed_hosts) {
  // Host and Origin first, then the token; both before the body is read.
  http::Guard guard = http::host_guard(allowed_hosts);
  // Without a token, only the host guard applies.
  if (auth_token) guard = http::chain_guards(guard, http_auth::bearer_guard(*auth_token));
  http::Router router;
  router.add("/metrics", bhttp::verb::get, on_pool(state, &metrics_route), guard);
  router.add("/debug/recall", bhttp::verb::get, on_pool(state, &recall_route), guard);
  router.add("/debug/recalls", bhttp::verb::get, on_pool(state, &recalls_route), guard);
  // Captures nothing and touches no state, so the same handler serves both /health and /healthz.
  const http::Handler ok = [](http::RequestPtr, http::Respond respond) { respond(health()); };
  // The probe routes take no guard, so they answer without the Host, Origin or token checks.
  router.add("/health", bhttp::verb::get, ok);
  router.add("/healthz", bhttp::verb::get, ok);
  router.add("/readyz", bhttp::verb::get, on_pool(state, &readyz_route));
  return router;
}

}  // namespace tarnwick::cli::commands::misc
