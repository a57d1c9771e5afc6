# Session ingestion: the session model with its four transcript parsers, the rule-based
# extractor, the reasoning extractor, and the extract and reasoning commands.
tw_core_library(tw_session
  SOURCES
    core/session/agent_kind.cpp
    core/session/common.cpp
    core/session/json_cursor.cpp
    core/session/line_reader.cpp
    core/session/outcome.cpp
    core/session/claude.cpp
    core/session/codex.cpp
    core/session/kimi.cpp
    core/session/grok.cpp
    core/session/parser_for.cpp
  DEPS tw_util fmt::fmt nlohmann_json::nlohmann_json)

tw_add_test(session_test
  SOURCES
    tests/core/session/line_reader_test.cpp
    tests/core/session/parsers_test.cpp
    tests/core/session/fuzz_test.cpp
  DEPS tw_session)

tw_core_library(tw_extractor
  SOURCES
    core/extractor/extract_edges.cpp
  DEPS tw_session tw_store2 tw_store tw_util fmt::fmt nlohmann_json::nlohmann_json)

tw_add_test(extractor_test
  SOURCES
    tests/core/extractor/extract_edges_test.cpp
  DEPS tw_extractor)

tw_core_library(tw_reasoning
  SOURCES
    core/reasoning_extractor/extract_decisions.cpp
  DEPS tw_session tw_model tw_store tw_util fmt::fmt nlohmann_json::nlohmann_json)

# The session commands and their argument reader (with the agent names it reads).
tw_library(tw_cmd_session
  SOURCES
    cli/commands/misc/agent_kind.cpp
    cli/commands/misc/session_args.cpp
    cli/commands/misc/extract.cpp
    cli/commands/misc/reasoning.cpp
  DEPS tw_reasoning tw_extractor tw_ops tw_session tw_model tw_cli_lib fmt::fmt)

tw_add_test(reasoning_test
  SOURCES
    tests/core/reasoning_extractor/extract_decisions_test.cpp
  DEPS tw_reasoning)

tw_add_bench(ingest_bench SOURCES bench/ingest_bench.cpp
  DEPS tw_cmd_session tw_extractor tw_session tw_store tw_test_support fmt::fmt)
