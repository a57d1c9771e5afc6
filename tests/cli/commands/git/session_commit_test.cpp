/*
 * Checks how a session's label is taken from its path argument, and how the activity text cuts
 * each line and stops at its total limit.
 */
#include "cli/commands/git/session_commit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::cli::commands::git {
namespace {

TEST(SessionCommit, LabelIsTheLastComponentOrTheWholeArgument) {
  struct Case {
    const char* path;
    const char* label;
  };
  // A trailing slash or "/." is dropped before the last name is taken, while "/", "." and a path
  // ending in ".." come back whole. A byte that is not valid UTF-8 is replaced in the label rather
  // than passed through.
  const Case cases[] = {
      {"/home/a/sessions/s1.jsonl", "s1.jsonl"},
      {"sessions/grok-7/", "grok-7"},
      {"sessions/grok-7/.", "grok-7"},
      {"s.jsonl", "s.jsonl"},
      {"-", "-"},
      {"/", "/"},
      {"a/..", "a/.."},
      {".", "."},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(session_label(c.path), c.label);
  }
}

TEST(SessionCommit, ActivityKeepsTheLineThatCrossesTheLimitThenStops) {
  session::ParsedSession s;
  // Each field is longer than its cap: the decision name is 170 against 160, the event 90 against
  // 80, and each assistant message 250 against 200. As a result, every expected line shows a cut.
  s.tool_calls.push_back({"1", std::string(170, 'd'), "{}"});
  s.events.push_back({std::string(90, 'n'), "success", std::nullopt});
  for (int i = 0; i < 20; ++i) s.assistant_messages.push_back(std::string(250, 'a'));
  const std::string activity = session_activity(s);
  EXPECT_EQ(activity.rfind("decision: " + std::string(160, 'd') + "\nevent: " +
                               std::string(80, 'n') + " \u2192 success\nassistant: " +
                               std::string(200, 'a') + "\n",
                           0),
            0u);
  // 171 + 98 characters, then 212 per assistant line (all ASCII): the 13th passes 3000 and is
  // the last.
  const size_t assistant_bytes = activity.size() - activity.find("assistant:");
  // Twelve assistant lines give 269 + 12 × 212 = 2813, still under the limit, so a thirteenth is
  // taken and nothing after it.
  EXPECT_EQ(assistant_bytes, 13u * 212u);
  EXPECT_EQ(activity.back(), '\n');
}

}  // namespace
}  // namespace tarnwick::cli::commands::git
