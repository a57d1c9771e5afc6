// The `session-commit` hook an agent tool runs at the end of a session: a one-line message (given,
// from the chat model, or from counts), a snapshot commit of the whole store, and optionally a
// push. Runs on the calling thread; the model request, when asked for, is waited on there.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cli/commands/command.hpp"
#include "core/session/model.hpp"

namespace tarnwick::cli::commands::git {

// `session-commit [<session-file|dir>] [--agent K] [-m MSG] [--l0-llm] [--push R] [--db P]`.
CommandResult session_commit(const Args& args, std::ostream& out, std::ostream& err);

// The name a session is shown under: the path's last component, or the whole argument when the
// path has none (it ends in "..", or names the root).
std::string session_label(std::string_view path);

// The activity lines the model summarises: decisions (tool calls), then events, then assistant
// texts, each cut to its length; lines stop once the text is over 3000 characters.
std::string session_activity(const session::ParsedSession& session);

// A model reply as one line: white-space runs become one space, at most 256 characters, trimmed.
std::string one_line(std::string_view reply);

}  // namespace tarnwick::cli::commands::git
