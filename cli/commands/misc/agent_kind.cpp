/*
 * Maps agent names to session-log kinds by comparing an ASCII-lowercased copy of the name against
 * a fixed alias table; the first matching alias wins.
 */
#include "cli/commands/misc/agent_kind.hpp"

#include <string>

namespace tarnwick::cli::commands::misc {
namespace {

struct Alias {
  std::string_view name;
  AgentKind kind;
};

constexpr Alias kAliases[] = {
    {"grok", AgentKind::Grok},          {"grok-build", AgentKind::Grok},
    {"claude", AgentKind::Claude},      {"claude-code", AgentKind::Claude},
    {"claude_code", AgentKind::Claude}, {"kimi", AgentKind::Kimi},
    {"openclaw", AgentKind::Kimi},      {"kimi-claw", AgentKind::Kimi},
    {"codex", AgentKind::Codex},        {"codex-cli", AgentKind::Codex},
    {"openai-codex", AgentKind::Codex},
};

}  // namespace

std::optional<AgentKind> parse_agent_kind(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    // Only A to Z are folded; any byte outside ASCII stays as it is, so a name carrying one
    // matches no alias.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Alias& a : kAliases) {
    if (folded == a.name) return a.kind;
  }
  return std::nullopt;
}

}  // namespace tarnwick::cli::commands::misc
