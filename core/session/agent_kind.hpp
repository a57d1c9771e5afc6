// The agent tools whose session transcripts the system reads. Values and a pure function.
#pragma once

#include <string_view>

namespace tarnwick::session {

// The number indexes the per-kind parser table of parser_for.
enum class AgentKind { Grok = 0, Claude = 1, Kimi = 2, Codex = 3 };

// What the commands print for a kind: "Grok", "ClaudeCode", "Kimi", "Codex".
std::string_view agent_kind_name(AgentKind kind);

}  // namespace tarnwick::session
