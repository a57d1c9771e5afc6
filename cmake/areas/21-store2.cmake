# The store's second half: distilled items, change cues, bias audit, vectors and their cache,
# session logs, prediction statistics, meta edges, edge maintenance and listings; the extractor's
# item record and character cuts.
tw_core_library(tw_store2
  SOURCES
    core/extractor/take_chars.cpp
    core/store/cues.cpp
    core/store/utils.cpp
    core/store/vectors.cpp
    core/store/vector_cache.cpp
    core/store/vector_kernels.cpp
    core/store/vector_pack.cpp
    core/store/vector_scan.cpp
    core/store/fact_embeddings.cpp
    core/store/sessions.cpp
    core/store/predictions.cpp
    core/store/meta_edges.cpp
    core/store/maintenance.cpp
    core/store/listings.cpp
    core/store/audit.cpp
    core/store/distilled.cpp
    core/store/backup.cpp
  DEPS tw_store tw_text tw_util SQLite3::SQLite3 fmt::fmt nlohmann_json::nlohmann_json
    Threads::Threads)

tw_add_test(store2_test
  SOURCES
    tests/core/extractor/take_chars_test.cpp
    tests/core/store/cues_test.cpp
    tests/core/store/utils_test.cpp
    tests/core/store/vectors_test.cpp
    tests/core/store/vector_cache_test.cpp
    tests/core/store/fact_embeddings_test.cpp
    tests/core/store/sessions_test.cpp
    tests/core/store/predictions_test.cpp
    tests/core/store/meta_edges_test.cpp
    tests/core/store/maintenance_test.cpp
    tests/core/store/listings_test.cpp
    tests/core/store/audit_test.cpp
    tests/core/store/distilled_test.cpp
    tests/core/store/backup_test.cpp
  DEPS tw_store2)

tw_add_bench(store2_bench SOURCES bench/store2_bench.cpp DEPS tw_store2 fmt::fmt)
