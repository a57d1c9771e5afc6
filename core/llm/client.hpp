// The chat-completions client: settings, one request per call, reply text with its code fence
// removed. Stateless; any number of calls may run at once on any threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.hpp"

namespace tarnwick::llm {

struct LlmConfig {
  std::string api;    // base URL, the part before "/chat/completions"
  std::string key;    // bearer key
  std::string model;  // sent with every request
};

// TARNWICK_LLM_API (required); TARNWICK_LLM_KEY, else the environment's non-empty
// DEEPSEEK_API_KEY (required); TARNWICK_LLM_MODEL, else "deepseek-chat".
std::optional<LlmConfig> config_from_env();

// TARNWICK_HTTP_TIMEOUT_SECS when it is an optional "+" and decimal digits with a non-zero value
// that fits 64 bits; else 8.
uint64_t http_timeout_secs();

// One chat completion: a system prompt and a user text, bounded by `timeout_secs` overall.
// Errors: the transport's, "LLM API returned status {}", the decoding error,
// "No choices in LLM response"; a key or model holding control characters is refused.
[[nodiscard]] Result<std::string> chat(const LlmConfig& config, std::string_view system_prompt,
                                       std::string_view user_text, uint32_t max_tokens,
                                       float temperature, uint64_t timeout_secs);

// chat() with the timeout of http_timeout_secs() read at the call.
[[nodiscard]] Result<std::string> complete(const LlmConfig& config, std::string_view system_prompt,
                                           std::string_view user_text, uint32_t max_tokens,
                                           float temperature);

// complete() for callers that must wait on the calling thread; the same call, since every
// request already runs synchronously there.
[[nodiscard]] Result<std::string> complete_blocking(const LlmConfig& config,
                                                    std::string_view system_prompt,
                                                    std::string_view user_text, uint32_t max_tokens,
                                                    float temperature);

// Trims white space and, when the text starts with a code fence, removes leading "```json" and
// "```" marks, trailing "```" marks and the white space they leave.
std::string strip_code_fence(std::string_view text);

// The compact request body, members in the order model, messages, max_tokens, temperature.
std::string chat_request_body(std::string_view model, std::string_view system_prompt,
                              std::string_view user_text, uint32_t max_tokens, float temperature);

}  // namespace tarnwick::llm
