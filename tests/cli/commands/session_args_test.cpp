/*
 * Tests how session commands read their arguments and warn when a transcript does not match the
 * chosen agent. parse_session_args scans left to right, taking the first non-empty word that is
 * not an option as the path and the word after --agent as the agent name. warn_foreign_format is
 * checked against real parses from session::parser_for, over files written in a temporary folder.
 */
#include "cli/commands/misc/session_args.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/session/parser.hpp"
#include "tests/core/session/session_fixture.hpp"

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
  // Without --agent the kind is Grok. Names match regardless of case and with an underscore
  // ("CLAUDE_code"), but not with a space. A later --agent overrides an earlier one, and only the
  // name it finally takes is reported. An option is skipped alone, so in "--db x.db" the value
  // x.db becomes the path. "--agent=kimi" is not read as an agent.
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
    // Every agent but Grok reads a single file; Grok reads a folder, as the end of the next test
    // does.
    EXPECT_EQ(session_source(got).is_file, c.kind != AgentKind::Grok);
  }
}

// A transcript read with the wrong --agent decodes into nothing; the hint says so, and only then.
TEST(SessionArgs, HintsAtTheAgentWhenNoLineIsOfItsFormat) {
  const std::string claude =
      "{\"type\":\"summary\",\"summary\":\"s\"}\n"
      "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n";
  const std::string codex =
      "{\"type\":\"session_meta\",\"payload\":{}}\n"
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\"}}\n";
  const std::string kimi_context =  // Kimi CLI's own context file, not the OpenClaw log
      "{\"role\":\"user\",\"content\":\"hi\"}\n{\"role\":\"_checkpoint\",\"id\":0}\n";
  const std::string openclaw = "{\"type\":\"message\",\"message\":{\"role\":\"user\"}}\n";
  struct Case {
    const char* name;
    std::string bytes;
    AgentKind kind;
    bool hint;
  };
  // A hint appears only when the file has a non-blank line and no line decodes in the agent's
  // format; empty and blank-only files stay quiet. The Kimi parser accepts the OpenClaw message
  // line but not Kimi CLI's own context lines.
  const Case cases[] = {
      {"claude as claude", claude, AgentKind::Claude, false},
      {"claude as codex", claude, AgentKind::Codex, true},
      {"claude as kimi", claude, AgentKind::Kimi, true},
      {"codex as codex", codex, AgentKind::Codex, false},
      {"codex as claude", codex, AgentKind::Claude, true},
      {"kimi context as kimi", kimi_context, AgentKind::Kimi, true},
      {"openclaw as kimi", openclaw, AgentKind::Kimi, false},
      {"only junk", "not json\n", AgentKind::Claude, true},
      {"empty file", "", AgentKind::Codex, false},
      {"blank lines only", "\n  \r\n", AgentKind::Claude, false},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("s.jsonl", c.bytes).string();
    // The second field tells the parser whether the path is a file rather than a folder.
    auto parsed = session::parser_for(c.kind).parse({path, true});
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    std::ostringstream err;
    warn_foreign_format(path, c.kind, *parsed, err);
    // The expected hint is the warning mark, the path, and the agent's display name from
    // agent_kind_name.
    EXPECT_EQ(err.str(), c.hint ? "\xE2\x9A\xA0\xEF\xB8\x8F " + path + ": no line in the " +
                                      std::string(agent_kind_name(c.kind)) +
                                      " format; is --agent right?\n"
                                : "");
  }

  // A Grok folder: chat lines of other types only.
  const auto folder = dir.path() / "grok";
  // A chat line of type "user" alone is not in the Grok format, so a hint is given. Adding an
  // events file with a tool_completed line silences it: one matching line anywhere in the folder
  // is enough.
  dir.write("grok/chat_history.jsonl", "{\"type\":\"user\",\"content\":\"hi\"}\n");
  auto parsed = session::parser_for(AgentKind::Grok).parse({folder, false});
  ASSERT_TRUE(parsed.ok());
  std::ostringstream err;
  warn_foreign_format(folder.string(), AgentKind::Grok, *parsed, err);
  EXPECT_NE(err.str().find("no line in the Grok format"), std::string::npos);
  dir.write("grok/events.jsonl", "{\"type\":\"tool_completed\",\"tool_name\":\"w\"}\n");
  parsed = session::parser_for(AgentKind::Grok).parse({folder, false});
  ASSERT_TRUE(parsed.ok());
  std::ostringstream quiet;
  warn_foreign_format(folder.string(), AgentKind::Grok, *parsed, quiet);
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace tarnwick::cli::commands::misc
