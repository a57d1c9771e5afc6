// The one interface through which all four transcript formats are read, and the table that picks
// the parser of an agent kind. Parsers hold no state: one instance serves any number of parses
// on any threads at once.
#pragma once

#include "core/session/agent_kind.hpp"
#include "core/session/model.hpp"
#include "core/util/result.hpp"

namespace tarnwick::session {

class SessionParser {
 public:
  virtual ~SessionParser() = default;
  // The whole transcript, or an error whose message is meant for the user (a wrong kind of path,
  // a missing path, an unreadable file, invalid UTF-8). On error nothing is returned: no partial
  // session. Lines that do not decode are skipped and counted, never an error.
  [[nodiscard]] virtual Result<ParsedSession> parse(const SessionSource& source) const = 0;
};

// Claude Code: one JSON entry per line of a .jsonl file.
class ClaudeParser final : public SessionParser {
 public:
  [[nodiscard]] Result<ParsedSession> parse(const SessionSource& source) const override;
};

// Codex: response items of a .jsonl file.
class CodexParser final : public SessionParser {
 public:
  [[nodiscard]] Result<ParsedSession> parse(const SessionSource& source) const override;
};

// Kimi/OpenClaw: message entries of a .jsonl file; results paired with calls by position.
class KimiParser final : public SessionParser {
 public:
  [[nodiscard]] Result<ParsedSession> parse(const SessionSource& source) const override;
};

// Grok: a session folder with chat_history.jsonl and, optionally, events.jsonl.
class GrokParser final : public SessionParser {
 public:
  [[nodiscard]] Result<ParsedSession> parse(const SessionSource& source) const override;
};

// The parser of a kind; the same process-wide instance every time.
const SessionParser& parser_for(AgentKind kind);

}  // namespace tarnwick::session
