/*
 * Configured settings from config_from_env take precedence. Only when they are absent does
 * DEEPSEEK_API_KEY choose the outside provider with the deepseek-chat model.
 */
#include "core/llm/resolve.hpp"

#include <string>

#include "core/config/config.hpp"

namespace tarnwick::llm {

std::optional<LlmConfig> resolve_llm_config() {
  if (auto configured = config_from_env()) return configured;
  auto key = config::env_text("DEEPSEEK_API_KEY");
  if (!key || key->empty()) return std::nullopt;
  return LlmConfig{std::string(kDeepseekApi), std::move(*key), "deepseek-chat"};
}

}  // namespace tarnwick::llm
