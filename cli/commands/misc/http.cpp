#include "cli/commands/misc/http.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <latch>
#include <ostream>

#include "cli/http/host_check.hpp"
#include "cli/http/routes.hpp"
#include "cli/http/server.hpp"
#include "cli/http/server_settings.hpp"
#include "cli/http/sync_mount.hpp"
#include "cli/http/tenant_pool.hpp"
#include "cli/http/tenant_tokens.hpp"
#include "cli/lib.hpp"
#include "cli/server/allocator.hpp"
#include "cli/server/memory_server.hpp"
#include "core/config/config.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/warm_caches.hpp"
#include "core/store/edges.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

namespace bhttp = http::bhttp;

constexpr size_t kIoThreads = 2;
// Store and model work of all requests. Fewer threads than the stdio server's pool keep the tail
// latency of CPU-bound calls low on a small machine; enough remain for calls that wait on a model.
constexpr size_t kBlockingThreads = 8;
constexpr size_t kShortTokenBytes = 16;
constexpr int kPoolNice = 5;

bool loopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Lowers the scheduling priority of every thread of `pool`, so that under load the I/O threads
// (health probes, parsing, writing answers) are not queued behind store work. Each thread takes
// one task, which waits until all have started, so every thread is reached exactly once.
void lower_pool_priority(mcp::BlockingPool& pool) {
  auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(pool.threads()));
  for (size_t i = 0; i < pool.threads(); ++i) {
    pool.post([started] {
      const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
      errno = 0;
      const int nice = getpriority(PRIO_PROCESS, tid);
      if (errno == 0) (void)setpriority(PRIO_PROCESS, tid, std::min(nice + kPoolNice, 19));
      started->arrive_and_wait();
    });
  }
  started->wait();
}

// Each tenant store and each connection holds descriptors; let the process use all it may.
void raise_fd_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

HttpOptions parse_http_options(const Args& args) {
  HttpOptions opts;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--host") {
      opts.host = args[++i];
    } else if (args[i] == "--port") {
      std::string_view v = args[++i];
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      uint16_t port = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) opts.port = port;
    }
  }
  return opts;
}

std::string auth_notice(const std::string& host, const std::optional<std::string>& auth_token) {
  if (!auth_token) {
    if (loopback(host)) {
      return "NOTE: /metrics and /debug/* are unauthenticated (loopback bind); set "
             "TARNWICK_HTTP_AUTH_TOKEN to lock them down\n";
    }
    return "WARNING: /metrics and /debug/* are unauthenticated and the server is bound on " + host +
           " — set TARNWICK_HTTP_AUTH_TOKEN or bind --host 127.0.0.1 before exposing this port\n";
  }
  std::string out =
      "Auth: /metrics and /debug/* require 'Authorization: Bearer <token>' "
      "(TARNWICK_HTTP_AUTH_TOKEN)\n";
  if (auth_token->size() < kShortTokenBytes) {
    out += "WARNING: bearer token is shorter than 16 chars — brute-forceable; use a longer one\n";
  }
  return out;
}

mcp::SessionFactory make_http_session_server(store::CausalStore store) {
  // One Memory for the life of the server, as a tenant has: its graph follows the writes made
  // through it and, by the write probe, those of other processes. A Memory per request would
  // rebuild the graph on every recall and write its co-activation pairs on every release.
  auto memory =
      std::make_shared<memory::Memory>(std::move(store), std::string(server::kHttpServerLabel));
  memory::spawn_prewarm(memory, &memory::warm_read_caches);
  return tenant::tenant_session_factory(std::move(memory));
}

Status serve_http(const std::string& host, uint16_t port, store::CausalStore store,
                  const std::optional<std::string>& auth_token,
                  std::shared_ptr<tenant::TokenRegistry> registry, std::ostream& err) {
  raise_fd_limit();
  const auto allowed = http::allowed_hosts(config::env_text("TARNWICK_ALLOWED_HOSTS"));
  auto pool = std::make_shared<mcp::BlockingPool>(kBlockingThreads);
  lower_pool_priority(*pool);

  http::Handler mcp_route;
  if (!registry) {
    err << "Auth: /mcp auth=open (set TARNWICK_TOKENS_FILE for multi-tenant)\n";
    mcp_route = [pool, factory = make_http_session_server(store)](http::RequestPtr req,
                                                                  http::Respond respond) {
      pool->post([pool, factory, req = std::move(req), respond = std::move(respond)] {
        respond(http::answer_or_500([&] { return mcp::serve(*req, factory, pool); }));
      });
    };
  } else {
    const auto folder = tenant::tenants_folder(registry->source());
    err << "Auth: /mcp auth=multi-tenant (" << registry->entry_count()
        << " tokens; tenant dbs under " << folder.string() << ")\n";
    auto tenants = std::make_shared<tenant::TenantPool>(
        folder, tenant::pool_capacity(config::setting("TARNWICK_TENANT_POOL")));
    mcp_route = tenant::tenant_middleware(registry, tenants, pool);
  }

  auto state = std::make_shared<RouteState>();
  state->store = store;
  state->memory = std::make_shared<memory::Memory>(store, std::string(server::kHttpServerLabel));
  state->pool = pool;

  auto router = std::make_shared<http::Router>();
  // In multi-tenant mode a request without a known token is refused before its body is read.
  http::Guard mcp_guard = http::host_guard(allowed);
  if (registry) {
    mcp_guard = http::chain_guards(std::move(mcp_guard), tenant::tenant_guard(registry));
  }
  router->add_any("/mcp", std::move(mcp_route), std::move(mcp_guard));
  router->merge(http_router(state, auth_token, allowed));
  http::mount_sync_routes(*router, sync_root_dir(), auth_token, pool);

  http::ServerLimits limits = http::server_limits(config::setting);
  limits.io_threads = kIoThreads;
  http::HttpServer server(router, limits);
  TW_TRY(server.bind(host, port));
  err << "Listening on http://" << host << ":" << port << "/mcp\n"
      << "Health check: http://" << host << ":" << port << "/healthz (legacy: /health)\n"
      << "Metrics:      http://" << host << ":" << port << "/metrics\n"
      << "Recall debug: http://" << host << ":" << port
      << "/debug/recall?query=... (+ /debug/recalls)\n"
      << "Git sync:     http://" << host << ":" << port
      << "/agents/<agent_id>/objects|refs (root: " << sync_root_dir().string() << ")\n"
      << auth_notice(host, auth_token) << std::flush;
  return server.run();
}

CommandResult http(const Args& args, std::ostream& /*out*/, std::ostream& err) {
  server::bound_server_allocator();
  const HttpOptions opts = parse_http_options(args);
  const std::string path = db_path();
  TW_TRY(prepare_db_dir(path));
  std::optional<std::string> auth_token;
  if (auto v = config::setting("TARNWICK_HTTP_AUTH_TOKEN")) {
    const std::string_view t = trim_ascii(*v);
    if (!t.empty()) auth_token = std::string(t);
  }
  std::shared_ptr<tenant::TokenRegistry> registry;
  if (auto source = config::setting("TARNWICK_TOKENS_FILE")) {
    registry = tenant::load_token_source(std::string(trim_ascii(*source)), err);
  }
  err << "Opening tarnwick DB at " << path << "\n";
  TW_ASSIGN_OR_RETURN(store::CausalStore store, open_store(path));
  err << "Tarnwick ready: " << store::count_edges(store).value_or(0) << " existing edges\n";
  err << "Starting MCP HTTP server on " << opts.host << ":" << opts.port << "/mcp\n" << std::flush;
  TW_TRY(serve_http(opts.host, opts.port, std::move(store), auth_token, std::move(registry), err));
  return 0;
}

}  // namespace tarnwick::cli::commands::misc
