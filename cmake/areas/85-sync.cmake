# Snapshot sync: the JSON-lines export and import, the snapshot state folder with its commit
# objects, and the commands over them (export, import, commit, checkout, log, session-commit).
tw_library(tw_cmd_sync
  SOURCES
    cli/commands/io/redact.cpp
    cli/commands/io/json_line.cpp
    cli/commands/io/export.cpp
    cli/commands/io/export_command.cpp
    cli/commands/io/export_target.cpp
    cli/commands/io/import.cpp
    cli/commands/io/import_lines.cpp
    cli/commands/io/import_match.cpp
    cli/commands/io/flat_line.cpp
    cli/commands/git/files.cpp
    cli/commands/git/folder.cpp
    cli/commands/git/state.cpp
    cli/commands/git/new_store.cpp
    cli/commands/git/placing_lock.cpp
    cli/commands/git/commit.cpp
    cli/commands/git/log.cpp
    cli/commands/git/remote.cpp
    cli/commands/git/sync.cpp
    cli/commands/git/cloud.cpp
    cli/commands/git/session_commit.cpp
    cli/server/sync/agent_id.cpp
  DEPS tw_cmd_session tw_session tw_cli_lib tw_store2 tw_store tw_model tw_util fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto)

tw_add_test(sync_test
  SOURCES
    tests/cli/commands/io/redact_test.cpp
    tests/cli/commands/io/export_test.cpp
    tests/cli/commands/io/import_test.cpp
    tests/cli/commands/io/flat_line_test.cpp
    tests/cli/commands/git/state_test.cpp
    tests/cli/commands/git/commit_test.cpp
    tests/cli/commands/git/session_commit_test.cpp
  DEPS tw_cmd_sync)


# The sync server's routes as a library; hosts (the HTTP service, the test harness) mount it.
tw_library(tw_sync_server
  SOURCES cli/server/sync/router.cpp cli/server/sync/ref_condition.cpp
  DEPS tw_cmd_sync tw_config tw_model Boost::headers fmt::fmt nlohmann_json::nlohmann_json)

# A loopback Beast host for the sync routes, used by tests and the benchmark only.
tw_library(tw_sync_harness
  SOURCES tests/support/sync_harness.cpp
  DEPS tw_sync_server Boost::headers Threads::Threads)

tw_add_test(sync_server_test
  SOURCES
    tests/cli/server/sync/router_test.cpp
    tests/cli/server/sync/router_root_test.cpp
    tests/cli/commands/git/files_test.cpp
    tests/cli/commands/git/folder_test.cpp
    tests/cli/commands/git/remote_test.cpp
    tests/cli/commands/git/sync_test.cpp
    tests/cli/commands/git/clone_test.cpp
    tests/cli/commands/git/interrupted_test.cpp
    tests/support/nfs_flock.cpp
  DEPS tw_sync_harness)

tw_add_bench(sync_bench SOURCES bench/sync_bench.cpp DEPS tw_cmd_sync tw_sync_harness fmt::fmt)
