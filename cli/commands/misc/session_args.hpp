// The argument reader of the session commands (extract, reasoning, judge). Pure apart from the
// notice it may write.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/commands/command.hpp"
#include "cli/commands/misc/agent_kind.hpp"
#include "core/session/model.hpp"

namespace tarnwick::cli::commands::misc {

struct SessionArgs {
  AgentKind kind = AgentKind::Grok;
  std::string path;  // empty when no argument gave one
};

// Left to right: "--agent NAME" sets the kind (an unknown name writes "Unknown agent {};
// falling back to grok" to `err` and sets Grok); other arguments starting with "-", a trailing
// "--agent" and empty ones are ignored; the first remaining argument is the path. Never fails.
SessionArgs parse_session_args(const Args& args, std::ostream& err);

// Where a session of this kind lives: a folder for Grok, a file for the others.
session::SessionSource session_source(const SessionArgs& args);

// "⚠️ {path}: skipped {n} unreadable line(s)" on `err` when the parse skipped any line.
void warn_skipped_lines(const SessionArgs& args, uint64_t skipped, std::ostream& err);

// "⚠️ {path}: no line in the {agent} format; is --agent right?" on `err` when the transcript had
// lines that are not blank but none of them was an entry of the kind's format.
void warn_foreign_format(std::string_view path, AgentKind kind,
                         const session::ParsedSession& parsed, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc
