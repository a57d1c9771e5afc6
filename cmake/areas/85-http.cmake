# The HTTP service: listener, router, guards, the stateless streamable-HTTP MCP transport, tenant
# tokens and memories, the operator routes and the `http` command.
tw_library(tw_http
  SOURCES
    cli/http/message.cpp
    cli/http/auth.cpp
    cli/http/host_check.cpp
    cli/http/router.cpp
    cli/http/accept_policy.cpp
    cli/http/server.cpp
    cli/http/server_settings.cpp
    cli/http/tenant_tokens.cpp
    cli/http/tenant_pool.cpp
    cli/http/routes.cpp
    cli/http/sync_mount.cpp
    cli/mcp/http_transport.cpp
    cli/commands/misc/http.cpp
  DEPS tw_sync_server tw_mcp tw_cli_lib tw_recall tw_store2 tw_observability tw_config tw_util Boost::headers
    OpenSSL::Crypto nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

tw_add_test(http_test
  SOURCES
    tests/cli/http/auth_test.cpp
    tests/cli/http/host_check_test.cpp
    tests/cli/http/router_test.cpp
    tests/cli/http/server_test.cpp
    tests/cli/http/server_settings_test.cpp
    tests/cli/http/tenant_tokens_test.cpp
    tests/cli/http/tenant_pool_test.cpp
    tests/cli/http/routes_test.cpp
    tests/cli/http/sync_mount_test.cpp
    tests/cli/mcp/http_transport_test.cpp
    tests/cli/commands/http_test.cpp
    tests/support/accept_faults.cpp
  DEPS tw_http tw_test_support)

# A program of its own: nothing else in it may use the metrics registry first.
tw_add_test(http_uptime_test SOURCES tests/cli/commands/http_uptime_test.cpp DEPS tw_http)

tw_add_bench(http_bench SOURCES bench/http_bench.cpp DEPS tw_http)
