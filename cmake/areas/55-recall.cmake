# Recall and retrieval: edge searches (BM25 with its postings index, keyword, semantic), hybrid
# retrieval over the cached graph, and unified recall with its audit trail.
tw_core_library(tw_recall
  SOURCES
    core/store/causal_bm25.cpp
    core/store/causal_bm25_rank.cpp
    core/store/causal_postings.cpp
    core/store/text_scan.cpp
    core/retrieval/edge_search.cpp
    core/retrieval/semantic_edges.cpp
    core/retrieval/hybrid.cpp
    core/retrieval/token_overlap.cpp
    core/memory/graph_lacks_nodes.cpp
    core/ops/unified_recall.cpp
    core/ops/recall_audit.cpp
  DEPS tw_recall_base tw_memory_core tw_model tw_graph tw_store2 tw_store tw_observability tw_text
    tw_util SQLite3::SQLite3 fmt::fmt nlohmann_json::nlohmann_json)

tw_add_test(recall_test
  SOURCES
    tests/core/retrieval/causal_bm25_test.cpp
    tests/core/retrieval/semantic_edges_test.cpp
    tests/core/retrieval/hybrid_test.cpp
    tests/core/retrieval/keyword_search_test.cpp
    tests/core/retrieval/fact_candidates_test.cpp
    tests/core/ops/unified_recall_test.cpp
  DEPS tw_recall tw_test_support)

tw_add_bench(recall_bench SOURCES bench/recall_bench.cpp DEPS tw_recall fmt::fmt)
