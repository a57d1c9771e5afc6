# The benchmark commands: bench-tokens, the agent benchmark's simulated world and group runs,
# and bench-compaction.
tw_library(tw_cmd_bench
  SOURCES
    cli/bench/shuffle.cpp
    cli/bench/compaction.cpp
    cli/bench_agent/world.cpp
    cli/bench_agent/groups.cpp
    cli/bench_agent/run.cpp
    cli/commands/misc/bench_tokens.cpp
  DEPS tw_cli_lib tw_recall tw_recall_base tw_memory_core tw_ops tw_graph tw_model tw_store
       tw_store2 tw_config tw_util fmt::fmt nlohmann_json::nlohmann_json)
target_link_libraries(tw_cli PUBLIC tw_cmd_bench)

tw_add_test(bench_cmds_test
  SOURCES
    tests/cli/bench/bench_cmds_test.cpp
  DEPS tw_cmd_bench tw_cli tw_test_support)
if(TARGET bench_cmds_test)
  target_compile_definitions(bench_cmds_test PRIVATE
    TW_BENCH_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/cli/bench")
endif()

tw_add_bench(bench_cmds_bench
  SOURCES bench/bench_cmds_bench.cpp
  DEPS tw_cmd_bench tw_test_support fmt::fmt)
