# The command-line program: command entry, settings commands, database opening and dispatcher.

# Database path, store opening and the in-use check, shared by the command libraries below and
# the dispatcher.
tw_library(tw_cli_lib
  SOURCES cli/lib.cpp cli/commands/options.cpp cli/store_in_use.cpp
  DEPS tw_store tw_config tw_util fmt::fmt)

tw_library(tw_cli
  SOURCES
    cli/run.cpp
    cli/commands/config_cmds.cpp
    cli/commands/misc/dispatch.cpp
    cli/commands/misc/serve_stdio.cpp
    cli/commands/misc/usage.cpp
  DEPS tw_session tw_store tw_config tw_util fmt::fmt nlohmann_json::nlohmann_json)
# The commands the dispatcher runs.
target_link_libraries(tw_cli PUBLIC tw_cli_lib tw_cmd_session tw_cmd_embed tw_cmd_distill tw_cmd_consolidate tw_cmd_sync tw_cmd_link tw_cmd_refute tw_mcp
  tw_memory_core tw_http)

add_executable(tarnwick cli/main.cpp)
target_compile_options(tarnwick PRIVATE ${TW_WARNINGS})
target_link_libraries(tarnwick PRIVATE tw_cli)

tw_add_test(cli_test
  SOURCES
    tests/cli/run_test.cpp
    tests/cli/lib_test.cpp
    tests/cli/commands/config_cmds_test.cpp
    tests/cli/commands/dispatch_test.cpp
    tests/cli/commands/options_test.cpp
    tests/cli/commands/session_args_test.cpp
  DEPS tw_cli)
