# Consolidation and drift: pattern mining and its text functions, decay and collection, the
# consolidation cycle with its stages, the drift report; the sleep and drift commands.
tw_core_library(tw_consolidate
  SOURCES
    core/patterns/text.cpp
    core/patterns/mine.cpp
    core/patterns/prefix_join.cpp
    core/store/decay.cpp
    core/consolidate/stages/bias_audit.cpp
    core/consolidate/stages/contradictions.cpp
    core/consolidate/stages/merge.cpp
    core/consolidate/stages/q_graph.cpp
    core/consolidate/stages/transfer.cpp
    core/consolidate/stages/cycle.cpp
    core/drift/report.cpp
  DEPS tw_ops tw_graph tw_store2 tw_store tw_model tw_text tw_util SQLite3::SQLite3 fmt::fmt)

tw_library(tw_cmd_consolidate
  SOURCES
    cli/commands/drift/render.cpp
    cli/commands/drift/sleep_report.cpp
    cli/commands/drift/drift.cpp
    cli/commands/misc/restore_folder.cpp
    cli/commands/misc/restore_source.cpp
    cli/commands/misc/sleep.cpp
  DEPS tw_consolidate tw_cli_lib tw_store2 tw_util fmt::fmt nlohmann_json::nlohmann_json)

tw_add_test(consolidate_test
  SOURCES
    tests/core/patterns/mine_test.cpp
    tests/core/patterns/mine_reference.cpp
    tests/core/patterns/mine_equivalence_test.cpp
    tests/core/store/decay_test.cpp
    tests/core/consolidate/cycle_test.cpp
    tests/core/consolidate/contradictions_test.cpp
    tests/core/consolidate/q_graph_test.cpp
    tests/core/consolidate/merge_test.cpp
    tests/core/consolidate/transfer_bias_test.cpp
    tests/core/drift/report_test.cpp
    tests/cli/commands/drift/render_test.cpp
    tests/cli/commands/sleep_test.cpp
    tests/cli/commands/misc/restore_folder_test.cpp
    tests/cli/commands/misc/restore_source_test.cpp
  DEPS tw_cmd_consolidate tw_consolidate tw_test_support)

tw_add_bench(sleep_bench SOURCES bench/sleep_bench.cpp DEPS tw_cmd_consolidate tw_consolidate fmt::fmt)
tw_add_bench(drift_bench SOURCES bench/drift_bench.cpp DEPS tw_cmd_consolidate tw_consolidate fmt::fmt)
tw_add_bench(restore_bench SOURCES bench/restore_bench.cpp DEPS tw_cmd_consolidate tw_consolidate fmt::fmt)
