# Retrieval building blocks with no store access: rank fusion and the time-window parser.
tw_core_library(tw_recall_base
  SOURCES
    core/ops/rrf.cpp
    core/retrieval/time_window.cpp
  DEPS tw_util PkgConfig::RE2)

tw_add_test(recall_base_test
  SOURCES
    tests/core/ops/rrf_test.cpp
    tests/core/retrieval/time_window_test.cpp
  DEPS tw_recall_base)
