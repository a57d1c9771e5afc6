/*
 * Gives the printed name of each agent kind; a value outside the four enumerators falls back to
 * "Grok".
 */
#include "core/session/agent_kind.hpp"

namespace tarnwick::session {

std::string_view agent_kind_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::Grok: return "Grok";
    case AgentKind::Claude: return "ClaudeCode";
    case AgentKind::Kimi: return "Kimi";
    case AgentKind::Codex: return "Codex";
  }
  return "Grok";
}

}  // namespace tarnwick::session
