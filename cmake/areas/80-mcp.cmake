# The MCP protocol layer (JSON-RPC 2.0 sessions and the stdio transport) and the MCP server: the
# request handler, the tool catalogue with its parameter records and schemas, and the call wrappers.
tw_library(tw_mcp
  SOURCES
    cli/mcp/jsonrpc.cpp
    cli/mcp/pool.cpp
    cli/mcp/session.cpp
    cli/mcp/stdio_transport.cpp
    cli/server/allocator.cpp
    cli/server/memory_server.cpp
    cli/server/tool_call.cpp
    cli/server/tools/dispatch.cpp
    cli/server/tools/params.cpp
    cli/server/tools/schema.cpp
    cli/server/tools/tool_table.cpp
  DEPS tw_ops tw_causal tw_memory_core Boost::headers nlohmann_json::nlohmann_json fmt::fmt
    tw_observability tw_util Threads::Threads)

tw_add_test(mcp_test
  SOURCES
    tests/cli/mcp/jsonrpc_test.cpp
    tests/cli/mcp/session_test.cpp
    tests/cli/mcp/pool_test.cpp
  DEPS tw_mcp)

tw_add_test(mcp_server_test
  SOURCES
    tests/cli/server/tools/params_test.cpp
    tests/cli/server/tools/tool_table_test.cpp
    tests/cli/server/tools/dispatch_test.cpp
    tests/cli/server/tool_call_test.cpp
    tests/cli/server/tool_wiring_test.cpp
  DEPS tw_mcp tw_test_support)

tw_add_bench(mcp_bench
  SOURCES bench/mcp_bench.cpp
  DEPS tw_mcp)

# A long-lived server's memory over many distinct queries.
tw_add_bench(server_memory_bench
  SOURCES bench/server_memory_bench.cpp
  DEPS tw_mcp tw_store fmt::fmt)
