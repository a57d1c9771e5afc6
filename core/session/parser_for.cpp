/*
 * Maps an agent kind to one of four function-local static parsers; out-of-range kinds get the Grok
 * parser.
 */
#include "core/session/parser.hpp"

namespace tarnwick::session {

const SessionParser& parser_for(AgentKind kind) {
  static const GrokParser grok;
  static const ClaudeParser claude;
  static const KimiParser kimi;
  static const CodexParser codex;
  // Entry i serves the kind whose numeric value is i.
  static const SessionParser* const kTable[] = {&grok, &claude, &kimi, &codex};
  const auto index = static_cast<size_t>(kind);
  return index < std::size(kTable) ? *kTable[index] : grok;
}

}  // namespace tarnwick::session
