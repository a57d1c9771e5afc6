// The open tenant memories of multi-tenant mode: a bounded pool with least-recently-used
// eviction, and the /mcp layer that picks a request's tenant by bearer token. One mutex guards
// the pool; it is held while a missing tenant's store is opened and while an evicted one is
// flushed, and never together with the token registry's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/http/message.hpp"
#include "cli/http/tenant_tokens.hpp"
#include "cli/mcp/http_transport.hpp"
#include "cli/mcp/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::memory {
class Memory;
}

namespace tarnwick::cli::tenant {

inline constexpr size_t kDefaultPoolCapacity = 64;

// "{sanitised id}.{fnv1a64 of the id, lower-case hex}.db": every character but ASCII letters,
// digits and "-" becomes one "_" (a multi-byte character too).
std::string tenant_db_name(std::string_view tenant);

// "tenants" beside the tokens source (relative to the working folder for a bare file name).
std::filesystem::path tenants_folder(const std::string& source);

// TARNWICK_TENANT_POOL trimmed, as an unsigned decimal with an optional "+": unset or unusable
// gives 64, 0 gives 1.
size_t pool_capacity(const std::optional<std::string>& setting);

class TenantPool {
 public:
  TenantPool(std::filesystem::path folder, size_t capacity)
      : folder_(std::move(folder)), capacity_(std::max<size_t>(capacity, 1)) {}
  TenantPool(const TenantPool&) = delete;
  TenantPool& operator=(const TenantPool&) = delete;

  // The tenant's pooled Memory, opening its store (and the tenants folder) when it is not in
  // the pool; the least recently used tenants beyond the capacity are flushed and dropped.
  [[nodiscard]] Result<std::shared_ptr<memory::Memory>> acquire(const std::string& tenant);

  const std::filesystem::path& folder() const { return folder_; }
  size_t capacity() const { return capacity_; }
  // The tenants in the pool, by id.
  std::vector<std::string> tenants() const;

 private:
  struct Entry {
    std::shared_ptr<memory::Memory> memory;
    uint64_t last_use = 0;
  };

  const std::filesystem::path folder_;
  const size_t capacity_;
  mutable std::mutex mu_;
  uint64_t counter_ = 0;                  // guarded by mu_
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

// The session factory of a tenant request: MemoryServers ("mcp-http") over that tenant's Memory.
mcp::SessionFactory tenant_session_factory(std::shared_ptr<memory::Memory> memory);

// The /mcp guard of multi-tenant mode: the tokens source is re-checked and a missing, malformed
// or unknown token refused with the layer's 401, from the headers, so such a request's body is
// never read. The layer behind it still decides, for a token revoked in between.
http::Guard tenant_guard(std::shared_ptr<TokenRegistry> registry);

// The /mcp layer of multi-tenant mode: 401 "unauthorized: missing or unknown bearer token" for a
// missing, malformed or unknown token; 500 "tenant memory unavailable: {}" when the tenant's
// store cannot be opened; otherwise the MCP answer over the tenant's Memory. Token refresh, pool
// access and the MCP work run on `pool`.
http::Handler tenant_middleware(std::shared_ptr<TokenRegistry> registry,
                                std::shared_ptr<TenantPool> tenants,
                                std::shared_ptr<mcp::BlockingPool> pool);

}  // namespace tarnwick::cli::tenant
