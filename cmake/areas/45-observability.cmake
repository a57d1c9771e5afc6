# Process-wide operational metrics (tool calls, recall), read by the /metrics route.
tw_core_library(tw_observability
  SOURCES
    core/observability/metrics.cpp
    core/observability/prometheus.cpp
  DEPS tw_util fmt::fmt Threads::Threads)

tw_add_test(observability_test
  SOURCES
    tests/core/observability/metrics_test.cpp
    tests/core/observability/prometheus_test.cpp
  DEPS tw_observability)
