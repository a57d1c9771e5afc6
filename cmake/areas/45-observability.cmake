# Process-wide operational metrics (tool calls, recall), read by the /metrics route.
tw_core_library(tw_observability
  SOURCES
    core/observability/metrics.cpp
  DEPS tw_util Threads::Threads)

tw_add_test(observability_test
  SOURCES
    tests/core/observability/metrics_test.cpp
  DEPS tw_observability)
