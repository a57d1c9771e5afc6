# Distillation of conversations: the plain recorder, session start dates and the recurrence step
# (core); the session file reader, the full recorder, the world-model prediction and the
# `distill` command with its recurrence and batch modes (command line).
tw_core_library(tw_distill
  SOURCES
    core/distill/record.cpp
    core/distill/recurrence.cpp
  DEPS tw_ops tw_model tw_store2 tw_store tw_util SQLite3::SQLite3)

tw_library(tw_cmd_distill
  SOURCES
    cli/commands/maintenance/session_file.cpp
    cli/commands/distill/record_and_retire.cpp
    cli/commands/distill/prediction_gap.cpp
    cli/commands/distill/run_mode.cpp
    cli/commands/distill/distill.cpp
  DEPS tw_distill tw_ops tw_model tw_text tw_store2 tw_store tw_cli_lib tw_util fmt::fmt
    nlohmann_json::nlohmann_json SQLite3::SQLite3)

tw_add_test(distill_test
  SOURCES
    tests/core/distill/record_test.cpp
    tests/core/distill/recurrence_test.cpp
    tests/cli/commands/session_file_test.cpp
    tests/cli/commands/distill/record_and_retire_test.cpp
    tests/cli/commands/distill/run_mode_test.cpp
    tests/cli/commands/distill/prediction_gap_test.cpp
  DEPS tw_cmd_distill tw_test_support)

tw_add_bench(distill_bench SOURCES bench/distill_bench.cpp DEPS tw_cmd_distill tw_test_support fmt::fmt)
