# A unity build compiles a target's sources eight at a time as one unit, so the headers and the
# template code they share are compiled once per eight files instead of once per file: the
# sanitizer build takes about half the compiler time. The test command builds this way. Ordinary
# builds compile each source alone, and so does `pip install .` (which CI runs as well), so a
# library source that leans on an include of its neighbour in a unit still fails there; a test
# source is only compiled in units by CI, so a plain build of the tests is what shows that of it.
if(NOT TW_UNITY)
  return()
endif()
set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
# A class whose member has a type from a source's anonymous namespace is only a mistake when the
# class is declared in a header; a unity unit includes the sources themselves, so the warning
# would fire on every such source.
list(APPEND TW_WARNINGS -Wno-subobject-linkage)

# Sources that keep a unit of their own: each defines a file-local name (a usage text, a log
# target, a default limit, a test helper) that another source of its target defines too, or (the
# HTTP command's test) says `testing::` for GoogleTest's namespace where a neighbour would have it
# mean tarnwick::testing.
set(TW_UNITY_ALONE
  cli/commands/git/cloud.cpp
  cli/commands/git/log.cpp
  cli/commands/git/remote.cpp
  cli/commands/git/session_commit.cpp
  cli/commands/git/sync.cpp
  cli/commands/io/import.cpp
  cli/commands/maintenance/judge.cpp
  cli/commands/maintenance/polarity.cpp
  cli/commands/misc/migrate_cmd.cpp
  cli/commands/misc/novelty.cpp
  cli/commands/misc/reasoning.cpp
  cli/commands/misc/restore.cpp
  cli/http/tenant_pool.cpp
  cli/mcp/stdio_transport.cpp
  core/memory/causal/intervention.cpp
  core/memory/causal/reconstruct_lesson.cpp
  core/memory/ops/counterfactual.cpp
  core/memory/ops/resolve_updates.cpp
  core/memory/ops/search_memory.cpp
  core/memory/probe.cpp
  core/net/request.cpp
  tests/cli/commands/http_test.cpp
  tests/core/consolidate/merge_test.cpp
  tests/core/store/checkpoint_failures_test.cpp
  tests/core/store/fork_gate_test.cpp)
list(TRANSFORM TW_UNITY_ALONE PREPEND "${PROJECT_SOURCE_DIR}/")
set_source_files_properties(${TW_UNITY_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
