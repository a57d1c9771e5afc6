#include "cli/commands/misc/session_args.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnwick::cli::commands::misc {
namespace {

TEST(SessionArgs, ReadsPathAndAgentLeftToRight) {
  struct Case {
    const char* name;
    Args args;
    AgentKind kind;
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {"nothing", {}, AgentKind::Grok, "", ""},
      {"agent without a path", {"--agent", "claude"}, AgentKind::Claude, "", ""},
      {"agent after the path", {"s.jsonl", "--agent", "CLAUDE_code"}, AgentKind::Claude,
       "s.jsonl", ""},
      {"trailing --agent is ignored", {"s", "--agent"}, AgentKind::Grok, "s", ""},
      {"the name is taken whatever it begins with", {"--agent", "-x", "p"}, AgentKind::Grok, "p",
       "Unknown agent -x; falling back to grok\n"},
      {"unknown name falls back to grok", {"--agent", "codex", "--agent", "claude code", "p"},
       AgentKind::Grok, "p", "Unknown agent claude code; falling back to grok\n"},
      {"other options are skipped alone", {"--db", "x.db", "p"}, AgentKind::Grok, "x.db", ""},
      {"the first path wins; empty ones are ignored", {"", "a", "b"}, AgentKind::Grok, "a", ""},
      {"--agent=NAME is just an option", {"--agent=kimi", "p"}, AgentKind::Grok, "p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    const SessionArgs got = parse_session_args(c.args, err);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(session_source(got).is_file, c.kind != AgentKind::Grok);
  }
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc
