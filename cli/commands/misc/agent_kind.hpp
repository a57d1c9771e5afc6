// The kinds of agent session log that the session commands read. Pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::cli::commands::misc {

// The number indexes the per-kind session parser table.
enum class AgentKind { Grok = 0, Claude = 1, Kimi = 2, Codex = 3 };

// "Grok", "ClaudeCode", "Kimi", "Codex".
std::string_view agent_kind_name(AgentKind kind);

// Maps an agent name, ASCII case-folded, to its kind ("claude_code" and "CLAUDE-Code" give
// Claude); any other name, the empty text and names with non-ASCII characters give none.
std::optional<AgentKind> parse_agent_kind(std::string_view name);

}  // namespace tarnwick::cli::commands::misc
