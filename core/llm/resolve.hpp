// Chat settings for the callers that may fall back to the outside provider when no endpoint is
// configured (remember, extract, distill). Reads settings only; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/llm/client.hpp"

namespace tarnwick::llm {

// Base URL of the outside provider used when only DEEPSEEK_API_KEY is set.
inline constexpr std::string_view kDeepseekApi = "https://api.deepseek.com";

// config_from_env() when it yields settings; else, when DEEPSEEK_API_KEY holds a non-empty UTF-8
// value, the outside provider with that key and "deepseek-chat"; else nothing. An empty key
// counts as absent so that no request goes out without credentials.
std::optional<LlmConfig> resolve_llm_config();

}  // namespace tarnwick::llm
