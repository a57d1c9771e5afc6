# Associative graph: data model, adjacency build, load, incremental updates, spreading
# activation, seeds, rendering, q-values and structural edge validation.
tw_core_library(tw_graph
  SOURCES
    core/hippocampus/graph.cpp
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
