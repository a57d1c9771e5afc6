# The memory operations behind the MCP tools and the Python methods (record, remember, trace,
# searches, counterfactual, update resolver), the LLM memory extractor and the chat-settings
# resolution with its outside-provider fallback.
tw_core_library(tw_ops
  SOURCES
    core/llm/resolve.cpp
    core/distill/extract_items.cpp
    core/memory/ops/common.cpp
    core/memory/ops/record_decision.cpp
    core/memory/ops/record_fact.cpp
    core/memory/ops/remember.cpp
    core/memory/ops/trace_cause.cpp
    core/memory/ops/search_facts.cpp
    core/memory/ops/search_causal.cpp
    core/memory/ops/search_memory.cpp
    core/memory/ops/counterfactual.cpp
    core/memory/ops/resolve_updates.cpp
    core/memory/ops/warm_caches.cpp
  DEPS tw_causal tw_recall tw_memory_core tw_model tw_store2 tw_store tw_graph tw_text tw_config tw_util
    SQLite3::SQLite3 fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)

tw_add_test(ops_test
  SOURCES
    tests/core/distill/extract_items_test.cpp
    tests/core/memory/ops/record_decision_test.cpp
    tests/core/memory/ops/record_fact_test.cpp
    tests/core/memory/ops/remember_test.cpp
    tests/core/memory/ops/trace_cause_test.cpp
    tests/core/memory/ops/search_facts_test.cpp
    tests/core/memory/ops/search_causal_test.cpp
    tests/core/memory/ops/search_memory_test.cpp
    tests/core/memory/ops/counterfactual_test.cpp
    tests/core/memory/ops/resolve_updates_test.cpp
    tests/core/memory/ops/live_process_test.cpp
  DEPS tw_ops tw_test_support)

tw_add_bench(ops_bench SOURCES bench/ops_bench.cpp DEPS tw_ops fmt::fmt)
tw_add_bench(long_query_bench SOURCES bench/long_query_bench.cpp DEPS tw_ops fmt::fmt)
tw_add_bench(embed_bench SOURCES bench/embed_bench.cpp DEPS tw_ops tw_test_support fmt::fmt)
