// Damaged transcripts: every fixture cut at every byte offset and with seeded byte flips. A
// parse must end with a session or with the invalid-UTF-8 error, never crash or throw.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/session/line_reader.hpp"
#include "core/session/parser.hpp"
#include "tests/core/session/session_fixture.hpp"

namespace tarnwick::session {
namespace {

// 110 characters is above the 100 bytes the parser tests show a kept assistant text needs, so each
// fixture yields a message to damage.
const std::string kText(110, 'w');

struct Fixture {
  AgentKind kind;
  std::string chat;    // the transcript file, or Grok's chat file
  std::string events;  // Grok only
};

std::vector<Fixture> fixtures() {
  return {
      {AgentKind::Claude,
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" + kText +
           "\"},{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Bash\",\"input\":{\"command\":"
           "\"cargo build\",\"n\":[1,2.5e3,null,true]}}]}}\r\n"
           "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":"
           "\"t1\",\"content\":[\"error[E0433]: \\u00e9\\ud83d\\ude00\",{\"type\":\"text\"}]}]}}\n",
       ""},
      {AgentKind::Codex,
       "{\"timestamp\":\"2025-03-01T10:00:00Z\",\"type\":\"response_item\",\"payload\":{\"type\":"
       "\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"" +
           kText + "\"}]}}\n"
           "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":"
           "\"exec_command\",\"arguments\":\"{\\\"cmd\\\":\\\"ls\\\"}\",\"call_id\":\"c1\"}}\n"
           "{\"timestamp\":\"T\",\"type\":\"response_item\",\"payload\":{\"type\":"
           "\"function_call_output\",\"call_id\":\"c1\",\"output\":\"Process exited with code 1\"}}",
       ""},
      {AgentKind::Kimi,
       "{\"type\":\"message\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\","
       "\"text\":\"" + kText + "\"},{\"type\":\"toolCall\",\"id\":\"k1\",\"name\":\"write\","
       "\"arguments\":{\"file_path\":\"/tmp/\xE4\xB8\xAD\"}}]}}\n"
       "{\"type\":\"message\",\"timestamp\":\"T\",\"message\":{\"role\":\"toolResult\",\"content\":"
       "[{\"type\":\"text\",\"text\":\"written\"}]}}\n",
       ""},
      {AgentKind::Grok,
       "{\"type\":\"assistant\",\"content\":\"" + kText + "\",\"tool_calls\":[{\"id\":\"g1\","
       "\"name\":\"write\",\"arguments\":\"{}\"}]}\n"
       "{\"type\":\"tool\",\"tool_call_id\":\"g1\",\"content\":{\"ok\":true}}\n",
       "{\"type\":\"tool_completed\",\"tool_name\":\"write\",\"outcome\":\"success\",\"ts\":\"T\"}\n"},
  };
}

// Parses the damaged bytes; false when the outcome is not an allowed one.
bool parse_damaged(const testing::TempDir& dir, const Fixture& f, const std::string& chat,
                   const std::string& events) {
  // Files are rewritten at the same paths on each call, replacing the previous bytes. The flag in
  // SessionSource marks a single file (true) or a session folder (false).
  SessionSource src;
  if (f.kind == AgentKind::Grok) {
    dir.write("g/chat_history.jsonl", chat);
    dir.write("g/events.jsonl", events);
    src = {dir.path() / "g", false};
  } else {
    src = {dir.write("s.jsonl", chat), true};
  }
  // An error other than the invalid-UTF-8 one, or any exception, counts as a disallowed outcome.
  try {
    auto r = parser_for(f.kind).parse(src);
    if (r.ok()) return true;
    return r.error().message() == kInvalidUtf8;
  } catch (...) {
    return false;
  }
}

TEST(SessionFuzz, EveryCutAndSeededFlipsGiveASessionOrTheUtf8Error) {
  testing::TempDir dir;
  std::mt19937 rng(20250301);
  // The deadline bounds only the random rounds; every cut is still tried.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(agent_kind_name(f.kind));
    // The whole fixture parses without a skipped line.
    auto whole = parser_for(f.kind).parse(
        f.kind == AgentKind::Grok
            ? SessionSource{(dir.write("g/chat_history.jsonl", f.chat),
                             dir.write("g/events.jsonl", f.events), dir.path() / "g"),
                            false}
            : SessionSource{dir.write("s.jsonl", f.chat), true});
    // The undamaged fixture is checked first, so failures below come from the damage and not from
    // the fixture.
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->skipped_lines, 0u);
    // cut runs up to the size inclusive, so both the empty file and the whole one are tried.
    for (size_t cut = 0; cut <= f.chat.size(); ++cut) {
      ASSERT_TRUE(parse_damaged(dir, f, f.chat.substr(0, cut), f.events)) << "cut at " << cut;
    }
    // Non-Grok fixtures have empty events, so this loop runs once with an empty cut.
    for (size_t cut = 0; cut <= f.events.size(); ++cut) {
      ASSERT_TRUE(parse_damaged(dir, f, f.chat, f.events.substr(0, cut))) << "events cut " << cut;
    }
    for (int round = 0; round < 400 && std::chrono::steady_clock::now() < deadline; ++round) {
      std::string chat = f.chat;
      std::string events = f.events;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k) {
        // The events file is picked one time in four when it has bytes. The empty check keeps the
        // modulo below from dividing by zero.
        std::string& target = (!events.empty() && rng() % 4 == 0) ? events : chat;
        const size_t at = rng() % target.size();
        // Mostly JSON punctuation and quotes, sometimes any byte.
        static const char kPunct[] = "{}[]\",:\\\n\r 0nu";
        // A byte from the full range can break UTF-8, which must then give exactly kInvalidUtf8.
        // The punctuation choices mostly break the JSON structure instead.
        target[at] = rng() % 3 == 0 ? static_cast<char>(rng() % 256)
                                    : kPunct[rng() % (sizeof(kPunct) - 1)];
      }
      ASSERT_TRUE(parse_damaged(dir, f, chat, events)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tarnwick::session
