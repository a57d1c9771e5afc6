// Reading an agent name into the kind of session log the session commands read. Pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "core/session/agent_kind.hpp"

namespace tarnwick::cli::commands::misc {

using session::agent_kind_name;
using session::AgentKind;

// Maps an agent name, ASCII case-folded, to its kind ("claude_code" and "CLAUDE-Code" give
// Claude); any other name, the empty text and names with non-ASCII characters give none.
std::optional<AgentKind> parse_agent_kind(std::string_view name);

}  // namespace tarnwick::cli::commands::misc
