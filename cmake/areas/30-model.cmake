# Model clients and settings: the settings lookup, the chat-completions client and its judges,
# the embeddings client with its answer cache, and the scripted server their tests talk to.
tw_core_library(tw_config
  SOURCES
    core/config/config.cpp
  DEPS tw_util)

tw_library(tw_test_support
  SOURCES
    tests/support/fake_openai.cpp
  DEPS CURL::libcurl nlohmann_json::nlohmann_json)
target_compile_definitions(tw_test_support
  PUBLIC TW_FAKE_OPENAI_PY="${PROJECT_SOURCE_DIR}/tests/support/fake_openai.py")

tw_core_library(tw_model
  SOURCES
    core/net/http_client.cpp
    core/net/strict_json.cpp
    core/net/request.cpp
    core/llm/client.cpp
    core/llm/judges.cpp
    core/embed/client.cpp
    core/embed/cache.cpp
    core/embed/shared.cpp
    core/memory/blocking.cpp
  DEPS tw_config tw_util CURL::libcurl nlohmann_json::nlohmann_json fmt::fmt)

tw_add_test(model_test
  SOURCES
    tests/core/config/config_test.cpp
    tests/core/llm/client_test.cpp
    tests/core/llm/judges_test.cpp
    tests/core/embed/client_test.cpp
    tests/core/embed/cache_test.cpp
    tests/core/embed/shared_test.cpp
  DEPS tw_model tw_test_support)

tw_library(tw_cmd_embed
  SOURCES
    cli/commands/maintenance/embed.cpp
  DEPS tw_model tw_store tw_store2 tw_cli_lib fmt::fmt)

tw_add_test(embed_cmd_test
  SOURCES
    tests/cli/commands/embed_test.cpp
  DEPS tw_cmd_embed tw_test_support)
