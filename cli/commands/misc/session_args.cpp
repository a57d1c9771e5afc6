/*
 * Turns the session commands' arguments into an agent kind and a path, and derives the
 * SessionSource from them. Writes warnings to err about skipped lines or about a transcript that
 * matches none of the chosen agent's format.
 */
#include "cli/commands/misc/session_args.hpp"

#include <fmt/format.h>

namespace tarnwick::cli::commands::misc {

SessionArgs parse_session_args(const Args& args, std::ostream& err) {
  SessionArgs out;
  bool have_path = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--agent") {
      if (i + 1 >= args.size()) continue;
      const std::string& name = args[++i];
      if (auto kind = parse_agent_kind(name)) {
        out.kind = *kind;
      } else {
        err << fmt::format("Unknown agent {}; falling back to grok\n", name);
        out.kind = AgentKind::Grok;
      }
    } else if (a.empty() || a[0] == '-') {
      continue;
    } else if (!have_path) {
      out.path = a;
      have_path = true;
    }
  }
  return out;
}

session::SessionSource session_source(const SessionArgs& args) {
  // The second field is true for every kind except Grok.
  return session::SessionSource{args.path, args.kind != AgentKind::Grok};
}

void warn_skipped_lines(const SessionArgs& args, uint64_t skipped, std::ostream& err) {
  if (skipped == 0) return;
  err << fmt::format("\xE2\x9A\xA0\xEF\xB8\x8F {}: skipped {} unreadable line(s)\n", args.path,
                     skipped);
}

void warn_foreign_format(std::string_view path, AgentKind kind,
                         const session::ParsedSession& parsed, std::ostream& err) {
  // Warns only when no line was an entry yet some line was other or skipped. For example, 0
  // entries with 3 other lines warns, while 0/0/0 (an empty transcript) stays quiet.
  if (parsed.entry_lines != 0 || parsed.other_lines + parsed.skipped_lines == 0) return;
  err << fmt::format("\xE2\x9A\xA0\xEF\xB8\x8F {}: no line in the {} format; is --agent right?\n",
                     path, agent_kind_name(kind));
}

}  // namespace tarnwick::cli::commands::misc
