/*
 * Keeps a bounded set of open tenant memories and the /mcp layers that choose one by bearer token.
 * A request's token is looked up in the token registry, and the tenant it names is fetched from
 * the pool or opened into it. An MCP session is then built over that tenant's Memory. The pool
 * stamps every access with a rising counter. After opening a tenant it drops the entries with the
 * smallest stamps until it is back within capacity.
 */
#include "cli/http/tenant_pool.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "cli/http/auth.hpp"
#include "cli/lib.hpp"
#include "cli/server/memory_server.hpp"
#include "core/memory/memory.hpp"
#include "core/util/fnv.hpp"
#include "core/util/log.hpp"

namespace tarnwick::cli::tenant {
namespace {

constexpr std::string_view kTarget = "tarnwick_cli::tenant";
constexpr size_t kTenantMaxIdleConnections = 4;

// Every refusal in these layers uses this one 401, so a missing token and an unknown one look
// alike to the client.
http::Response unknown_token() {
  return http_auth::unauthorized_response(401, "WWW-Authenticate", "Bearer",
                                          "unauthorized: missing or unknown bearer token");
}

}  // namespace

// The stem alone can merge ids, because "a b" and "a_b" both become "a_b". The appended hash of
// the raw id keeps such names apart unless the two hashes clash.
std::string tenant_db_name(std::string_view tenant) {
  std::string stem;
  for (size_t i = 0; i < tenant.size();) {
    const auto c = static_cast<unsigned char>(tenant[i]);
    size_t len = 1;
    // A lead byte of 0xC0 or above skips its whole UTF-8 sequence, so "Ünï x" gives the stem
    // "_n__x". A stray continuation byte counts as one character.
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    const bool keep = c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '-');
    stem += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  return fmt::format("{}.{:x}.db", stem, util::fnv1a64(tenant));
}

std::filesystem::path tenants_folder(const std::string& source) {
  return std::filesystem::path(source).parent_path() / "tenants";
}

size_t pool_capacity(const std::optional<std::string>& setting) {
  if (!setting) return kDefaultPoolCapacity;
  std::string_view v = trim_ascii(*setting);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultPoolCapacity;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultPoolCapacity;
  // The parsed value can exceed SIZE_MAX only where size_t is narrower than 64 bits.
  if (n > SIZE_MAX) return kDefaultPoolCapacity;
  // The constructor also raises 0 to 1, so the pool can always hold the tenant it has just opened.
  return n == 0 ? 1 : static_cast<size_t>(n);
}

// Lookup, open and eviction all run under mu_. Two requests for the same missing tenant therefore
// open its store once, and every other acquire waits meanwhile.
Result<std::shared_ptr<memory::Memory>> TenantPool::acquire(const std::string& tenant) {
  std::lock_guard lock(mu_);
  // On a hit only this stamp is written. A miss gives the new entry a later stamp at insertion.
  const uint64_t stamp = ++counter_;
  if (auto it = entries_.find(tenant); it != entries_.end()) {
    it->second.last_use = stamp;
    return it->second.memory;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // On any failure nothing is inserted, so the next request for this tenant tries again.
  if (ec) return Error(ErrorCode::kIo, ec.message());
  const std::string path = (folder_ / tenant_db_name(tenant)).string();
  TW_ASSIGN_OR_RETURN(store::CausalStore store, open_store(path));
  // Many tenants may be open at once: each keeps fewer idle connections (and descriptors).
  store.pool->max_idle = kTenantMaxIdleConnections;
  auto opened =
      std::make_shared<memory::Memory>(std::move(store), std::string(server::kHttpServerLabel));
  log::info(kTarget, "opened tenant memory", {{"tenant", tenant}, {"db", path}});
  memory::spawn_prewarm(opened);
  // The new entry holds the highest stamp and capacity is at least 1, so it is never evicted. With
  // capacity 2 holding A and B, where B was used last, opening C evicts A.
  entries_[tenant] = Entry{opened, ++counter_};
  while (entries_.size() > capacity_) {
    // Each round finds the smallest stamp with a full scan of the map.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    // Flushed before erase, with mu_ still held. A request that already holds this Memory's
    // shared_ptr keeps using it after the entry is gone.
    memory::flush_cooccurrence(*oldest->second.memory);
    log::info(kTarget, "evicted tenant memory (flushed + dropped)", {{"tenant", oldest->first}});
    entries_.erase(oldest);
  }
  return opened;
}

// Ids come out in the std::map's sorted order.
std::vector<std::string> TenantPool::tenants() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, e] : entries_) out.push_back(id);
  return out;
}

mcp::SessionFactory tenant_session_factory(std::shared_ptr<memory::Memory> memory) {
  return [memory = std::move(memory)]() -> std::shared_ptr<mcp::ServerHandler> {
    return std::make_shared<server::MemoryServer>(memory, server::kHttpServerLabel);
  };
}

http::Guard tenant_guard(std::shared_ptr<TokenRegistry> registry) {
  return [registry = std::move(registry)](
             const http::RequestHeader& header) -> std::optional<http::Response> {
    // Runs on the I/O thread, so the refresh's file checks happen there too. A token added to the
    // source since the last request is seen before the body is read.
    const auto token = http_auth::request_bearer(header);
    if (!token) return unknown_token();
    refresh_tokens(*registry);
    if (!resolve_tenant(*registry, *token)) return unknown_token();
    return std::nullopt;
  };
}

http::Handler tenant_middleware(std::shared_ptr<TokenRegistry> registry,
                                std::shared_ptr<TenantPool> tenants,
                                std::shared_ptr<mcp::BlockingPool> pool) {
  return [registry = std::move(registry), tenants = std::move(tenants), pool = std::move(pool)](
             http::RequestPtr req, http::Respond respond) {
    const auto token = http_auth::request_bearer(*req);
    // A request with no token is answered right away, without posting to the pool.
    if (!token) {
      respond(unknown_token());
      return;
    }
    // The token is copied into an owned string because the task runs later, on the pool.
    pool->post([registry, tenants, pool, req = std::move(req), token = std::string(*token),
                respond = std::move(respond)] {
      respond(http::answer_or_500([&]() -> http::Response {
        // Refreshed and resolved again on the pool, so the tenant chosen is the one named at the
        // time the work runs.
        refresh_tokens(*registry);
        const auto tenant = resolve_tenant(*registry, token);
        if (!tenant) return unknown_token();
        // Opening or fetching the tenant's store happens here, on a pool thread, and may hold the
        // pool's mutex for a while.
        auto memory = tenants->acquire(*tenant);
        if (!memory.ok()) {
          return http::text_response(500,
                                     "tenant memory unavailable: " + memory.error().to_string());
        }
        // Each request builds a new session factory bound to this tenant's Memory.
        return mcp::serve(*req, tenant_session_factory(std::move(*memory)), pool);
      }));
    });
  };
}

}  // namespace tarnwick::cli::tenant
