# Associative graph: data model, adjacency build, load, incremental updates, spreading
# activation, seeds, rendering, q-values and structural edge validation.
tw_core_library(tw_graph
  SOURCES
    core/hippocampus/graph.cpp
    core/hippocampus/word_index.cpp
    core/hippocampus/token_links.cpp
    core/hippocampus/update.cpp
    core/hippocampus/spread.cpp
    core/hippocampus/seeds.cpp
    core/hippocampus/render.cpp
    core/hippocampus/validate.cpp
    core/hippocampus/qvalue.cpp
    core/hippocampus/load.cpp
  DEPS tw_store tw_text tw_util fmt::fmt)

tw_add_test(graph_test
  SOURCES
    tests/core/hippocampus/graph_test.cpp
    tests/core/hippocampus/spread_test.cpp
    tests/core/hippocampus/seeds_render_test.cpp
    tests/core/hippocampus/validate_test.cpp
    tests/core/hippocampus/load_test.cpp
  DEPS tw_graph)

# The Memory: graph cache with prewarm, staleness rule, patches, co-activation buffer, the
# bypass-write probe, and the graph services that work on a Memory.
tw_core_library(tw_memory_core
  SOURCES
    core/memory/memory.cpp
    core/memory/probe.cpp
    core/store/bypass.cpp
    core/hippocampus/fact_nodes.cpp
    core/hippocampus/recall.cpp
  DEPS tw_graph tw_store tw_util fmt::fmt Threads::Threads)

tw_add_test(memory_core_test
  SOURCES
    tests/core/memory/memory_test.cpp
    tests/core/memory/probe_test.cpp
    tests/core/hippocampus/recall_test.cpp
  DEPS tw_memory_core)

# The refute command: structural grades of every graph edge.
tw_library(tw_cmd_refute
  SOURCES cli/commands/misc/refute.cpp
  DEPS tw_cli_lib tw_graph tw_store tw_util fmt::fmt nlohmann_json::nlohmann_json)

tw_add_test(refute_test
  SOURCES tests/cli/commands/refute_test.cpp
  DEPS tw_cmd_refute)

tw_add_bench(graph_bench
  SOURCES bench/graph_bench.cpp
  DEPS tw_graph tw_store tw_util fmt::fmt)
