# The SQLite store: connection pool, schema and migrations, chunks, decisions, facts.
tw_core_library(tw_store
  SOURCES
    core/store/sqlite.cpp
    core/store/transaction.cpp
    core/store/errors.cpp
    core/store/pool.cpp
    core/store/edges.cpp
    core/migrate/schema.cpp
    core/migrate/migrate.cpp
  DEPS tw_text tw_util SQLite3::SQLite3 fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)

tw_add_test(store_test
  SOURCES
    tests/core/store/sqlite_test.cpp
    tests/core/store/pool_test.cpp
    tests/core/store/edges_test.cpp
    tests/core/migrate/schema_test.cpp
  DEPS tw_store)
