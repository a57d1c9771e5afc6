# Causal queries: backward and forward chains, the intervention query, pattern search, the
# causal directory, the prediction report, invalidation, lesson reconstruction; the chain linker
# and the link command.
tw_core_library(tw_causal
  SOURCES
    core/store/chains.cpp
    core/memory/causal/trace_cause_chain.cpp
    core/memory/causal/intervention.cpp
    core/memory/causal/patterns.cpp
    core/memory/causal/prediction_report.cpp
    core/memory/causal/invalidate.cpp
    core/memory/causal/reconstruct_lesson.cpp
    core/chain_linker/linker.cpp
  DEPS tw_recall tw_memory_core tw_model tw_graph tw_store2 tw_store tw_text tw_util
    SQLite3::SQLite3 fmt::fmt nlohmann_json::nlohmann_json)

tw_library(tw_cmd_link
  SOURCES
    cli/commands/misc/link.cpp
  DEPS tw_causal tw_cli_lib fmt::fmt)

tw_add_test(causal_test
  SOURCES
    tests/core/store/chains_test.cpp
    tests/core/store/text_scan_test.cpp
    tests/core/memory/causal/trace_cause_chain_test.cpp
    tests/core/memory/causal/intervention_test.cpp
    tests/core/memory/causal/listings_test.cpp
    tests/core/memory/causal/invalidate_test.cpp
    tests/core/memory/causal/reconstruct_lesson_test.cpp
    tests/core/chain_linker/linker_test.cpp
  DEPS tw_causal tw_cmd_link tw_test_support)

tw_add_bench(causal_bench SOURCES bench/causal_bench.cpp DEPS tw_causal tw_cmd_link fmt::fmt)
