# The SQLite store: connection pool, schema and migrations, chunks, decisions, facts.
tw_core_library(tw_store
  SOURCES
    core/store/sqlite.cpp
    core/store/transaction.cpp
    core/store/errors.cpp
    core/store/pool.cpp
    core/store/open_leftovers.cpp
    core/store/edges.cpp
    core/store/in_list.cpp
    core/store/token_index.cpp
    core/store/chunks.cpp
    core/store/wal_vfs.cpp
    core/store/busy.cpp
    core/store/checkpointer.cpp
    core/store/checkpoint_failures.cpp
    core/store/copy_locks.cpp
    core/store/fork_gate.cpp
    core/store/page_cache.cpp
    core/store/polarity.cpp
    core/store/decisions.cpp
    core/store/facts.cpp
    core/migrate/schema.cpp
    core/migrate/migrate.cpp
  DEPS tw_text tw_util SQLite3::SQLite3 fmt::fmt Threads::Threads)

tw_add_test(store_test
  SOURCES
    tests/core/store/sqlite_test.cpp
    tests/core/store/pool_test.cpp
    tests/core/store/edges_test.cpp
    tests/core/store/chunks_test.cpp
    tests/core/store/token_index_test.cpp
    tests/core/store/polarity_test.cpp
    tests/core/store/decisions_test.cpp
    tests/core/store/facts_test.cpp
    tests/core/store/durability_test.cpp
    tests/core/store/fork_gate_test.cpp
    tests/core/store/wal_vfs_test.cpp
    tests/core/store/log_faults_test.cpp
    tests/core/store/busy_test.cpp
    tests/core/store/checkpointer_test.cpp
    tests/core/store/checkpoint_failures_test.cpp
    tests/core/store/copy_locks_test.cpp
    tests/core/store/page_cache_test.cpp
    tests/core/migrate/schema_test.cpp
    tests/core/migrate/migrate_test.cpp
  DEPS tw_store)

# The tests that hold several writers to the log's bound time this store against the disk, not a
# machine busy with every other suite as well: they run on their own, once nothing else runs.
if(TEST store_test)
  set(TW_LOG_BOUND_TESTS
      "Durability.ConcurrentWriters*:Checkpointer.StoresWritingOneFile*:Checkpointer.WritersStay*")
  set_tests_properties(store_test PROPERTIES ENVIRONMENT "GTEST_FILTER=-${TW_LOG_BOUND_TESTS}")
  add_test(NAME store_log_bound_test COMMAND store_test "--gtest_filter=${TW_LOG_BOUND_TESTS}")
  set_tests_properties(store_log_bound_test PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
endif()

tw_add_bench(store_bench SOURCES bench/store_bench.cpp DEPS tw_store fmt::fmt)
tw_add_bench(decision_history_bench SOURCES bench/decision_history_bench.cpp DEPS tw_store fmt::fmt)
