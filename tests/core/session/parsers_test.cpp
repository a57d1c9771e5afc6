/*
 * Checks the per-agent session parsers that parser_for hands out. Claude, Codex and Kimi read one
 * JSON-lines file, while Grok reads a folder with chat_history.jsonl and an optional events.jsonl.
 * Each parse yields a ParsedSession with long assistant texts, tool calls, one event per tool
 * result or completion, results keyed by call id, the call ids the tool itself flagged as failed,
 * and a count of skipped lines. Lines that do not decode are skipped and counted, while invalid
 * UTF-8 or a path error fails the parse. The outcome functions are checked on their own and
 * through the parsers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session/line_reader.hpp"
#include "core/session/outcome.hpp"
#include "core/session/parser.hpp"
#include "tests/core/session/session_fixture.hpp"

namespace tarnwick::session {
namespace {

using nlohmann::json;

// The parsers keep texts from 100 bytes up (99 is dropped, 100 kept), so long_text with the
// default length is always kept.
std::string long_text(char c, size_t n = 120) { return std::string(n, c); }

// Every call writes s.jsonl again, so the cases in one loop overwrite each other's file.
Result<ParsedSession> parse_file(AgentKind kind, const testing::TempDir& dir,
                                 const std::string& bytes) {
  return parser_for(kind).parse({dir.write("s.jsonl", bytes), true});
}

// Defines equality over the fields the tests compare; expect_calls and expect_events use it.
bool operator==(const ToolCall& a, const ToolCall& b) {
  return a.id == b.id && a.name == b.name && a.arguments == b.arguments;
}
bool operator==(const ToolEvent& a, const ToolEvent& b) {
  return a.tool_name == b.tool_name && a.outcome == b.outcome && a.timestamp == b.timestamp;
}

void expect_events(const ParsedSession& s, const std::vector<ToolEvent>& want) {
  ASSERT_EQ(s.events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(s.events[i] == want[i]) << s.events[i].tool_name << " " << s.events[i].outcome;
  }
}

void expect_calls(const ParsedSession& s, const std::vector<ToolCall>& want) {
  ASSERT_EQ(s.tool_calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(s.tool_calls[i] == want[i])
        << s.tool_calls[i].id << " " << s.tool_calls[i].name << " " << s.tool_calls[i].arguments;
  }
}

// dynamic_cast on the returned reference confirms the concrete parser type for each kind.
TEST(ParserFor, HandsOutOneParserPerKindInTableOrder) {
  EXPECT_NE(dynamic_cast<const GrokParser*>(&parser_for(AgentKind::Grok)), nullptr);
  EXPECT_NE(dynamic_cast<const ClaudeParser*>(&parser_for(AgentKind::Claude)), nullptr);
  EXPECT_NE(dynamic_cast<const KimiParser*>(&parser_for(AgentKind::Kimi)), nullptr);
  EXPECT_NE(dynamic_cast<const CodexParser*>(&parser_for(AgentKind::Codex)), nullptr);
  EXPECT_EQ(agent_kind_name(AgentKind::Claude), "ClaudeCode");
}

// Each file parser is checked with a folder passed as a folder, a missing path, a folder passed as
// a file, invalid UTF-8 after a good line, and an empty file with no extension.
TEST(FileParsers, PathErrors) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "nope.jsonl").string();
  struct Case {
    AgentKind kind;
    const char* name;
  };
  for (const Case& c : {Case{AgentKind::Claude, "ClaudeParser"}, Case{AgentKind::Kimi, "KimiParser"},
                        Case{AgentKind::Codex, "CodexParser"}}) {
    SCOPED_TRACE(c.name);
    const SessionParser& p = parser_for(c.kind);
    auto folder = p.parse({dir.path(), false});
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message(),
              std::string(c.name) + " expects a .jsonl file, got " + dir.path().string());
    auto gone = p.parse({missing, true});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message(), "Session file not found: " + missing);
    // A folder marked as a file passes the existence check and fails at reading.
    auto as_file = p.parse({dir.path(), true});
    ASSERT_FALSE(as_file.ok());
    EXPECT_EQ(as_file.error().message(), "Is a directory");
    auto bad = parse_file(c.kind, dir, "{\"type\":\"x\"}\n\xFF\n");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), kInvalidUtf8);
    // Any file name is read; an empty file is an empty session.
    auto empty = p.parse({dir.write("noext", ""), true});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->tool_calls.empty() && empty->events.empty() &&
                empty->assistant_messages.empty() && empty->tool_results.empty());
    EXPECT_EQ(empty->skipped_lines, 0u);
  }
}

// The record type decides, so an assistant record whose message role is user still gives a
// message. Texts are kept from 100 bytes up, so t99 is dropped while the 34-character, 102-byte
// string is kept. Thinking blocks, the bare 7 and the untyped block add nothing. A non-string
// timestamp does not skip the line.
TEST(ClaudeParser, ReadsARealisticTranscript) {
  testing::TempDir dir;
  const std::string t99 = long_text('a', 99), t100 = long_text('b', 100);
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 34; ++i) s += "\xE4\xB8\xAD";  // 102 bytes, 34 characters
    return s;
  }();
  const std::string file =
      "{\"type\":\"summary\",\"summary\":\"x\"}\n"
      "{\"type\":\"assistant\",\"message\":{\"role\":\"user\",\"content\":\"" + long_text('s') +
      "\"}}\r\n"
      "{\"type\":\"assistant\",\"uuid\":\"u\",\"message\":{\"content\":["
      "{\"type\":\"text\",\"text\":\"" + t99 + "\"},{\"type\":\"text\",\"text\":\"" + t100 + "\"},"
      "{\"type\":\"text\",\"text\":\"" + cjk + "\"},"
      "{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Write\",\"input\":{\"b\":1,\"a\":\"\\u00e9\"}},"
      "{\"type\":\"tool_use\",\"id\":\"t2\",\"name\":\"Bash\"},"
      "{\"type\":\"tool_use\",\"id\":\"t2\",\"name\":\"Read\",\"input\":\"q\\\"s\"},"
      "{\"type\":\"tool_use\",\"name\":\"NoId\",\"input\":null},"
      "{\"type\":\"thinking\",\"thinking\":\"" + long_text('t') + "\"},7,{\"text\":\"" +
      long_text('n') + "\"}]}}\n"
      "\n"
      "{\"type\":\"user\",\"message\":{\"content\":["
      "{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":\"Error: file not found\"},"
      "{\"type\":\"tool_result\",\"tool_use_id\":\"t2\",\"content\":[{\"type\":\"text\",\"text\":\"Traceback\"}]},"
      "{\"type\":\"tool_result\",\"tool_use_id\":\"t2\",\"content\":[\"a\",\"b\"]},"
      "{\"type\":\"tool_result\",\"content\":{\"note\":\"Permission DENIED\"}},"
      "{\"type\":\"tool_result\",\"tool_use_id\":\"zz\",\"content\":\"All tests passed\"}]}}\n"
      "{\"type\":\"user\",\"message\":{\"content\":\"" + long_text('u') + "\"}}\n"
      "{\"type\":\"user\",\"message\":null}\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":\"x\"}}\n"
      "{\"type\":\"assistant\",\"timestamp\":5,\"message\":{\"content\":\"" + long_text('z') +
      "\"}}";
  auto s = parse_file(AgentKind::Claude, dir, file);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->assistant_messages,
            (std::vector<std::string>{long_text('s'), t100, cjk, long_text('z')}));
  expect_calls(*s, {{"t1", "Write", "{\"a\":\"\xC3\xA9\",\"b\":1}"},
                    {"t2", "Bash", ""},
                    {"t2", "Read", "\"q\\\"s\""},
                    {"", "NoId", "null"}});
  // Each tool_result gives one event, named by looking up tool_use_id among the calls. Both t2
  // results take Read, the later of the two t2 calls. A result without tool_use_id matches the
  // call without an id, and an unknown id gives an empty name.
  expect_events(*s, {{"Write", "error", std::nullopt},
                     {"Read", "success", std::nullopt},
                     {"Read", "success", std::nullopt},
                     {"NoId", "error", std::nullopt},
                     {"", "success", std::nullopt}});
  // Results are keyed by tool_use_id, with a missing id as the empty string. A repeated id keeps
  // the later result, so four remain from five.
  ASSERT_EQ(s->tool_results.size(), 4u);
  EXPECT_EQ(s->tool_results.at("t1"), json("Error: file not found"));
  EXPECT_EQ(s->tool_results.at("t2"), json::parse("[\"a\",\"b\"]"));
  EXPECT_EQ(s->tool_results.at(""), json::parse("{\"note\":\"Permission DENIED\"}"));
  EXPECT_EQ(s->tool_results.at("zz"), json("All tests passed"));
  EXPECT_EQ(s->skipped_lines, 0u);
}

// Each rejected line sits between two good ones. The parse still succeeds, keeps both good
// messages and counts exactly one skipped line. A repeated type or content rejects the line, and
// so does an invalid number or a lone surrogate in a member the parser ignores.
TEST(ClaudeParser, RejectsLinesThatDoNotDecodeAndKeepsTheRest) {
  testing::TempDir dir;
  const std::string good = "{\"type\":\"assistant\",\"message\":{\"content\":\"" + long_text('g') +
                           "\"}}";
  const std::string text = long_text('r');
  const std::vector<std::pair<const char*, std::string>> rejected = {
      {"two objects", good + good},
      {"object then text", good + " x"},
      {"no type", "{\"message\":{\"content\":\"" + text + "\"}}"},
      {"type not a string", "{\"type\":1,\"message\":{\"content\":\"" + text + "\"}}"},
      {"type twice", "{\"type\":\"assistant\",\"type\":\"assistant\",\"message\":{\"content\":\"" +
                         text + "\"}}"},
      {"content twice", "{\"type\":\"assistant\",\"message\":{\"content\":\"" + text +
                            "\",\"content\":\"" + text + "\"}}"},
      {"message an array", "{\"type\":\"assistant\",\"message\":[\"" + text + "\"]}"},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"lone surrogate", "{\"type\":\"assistant\",\"x\":\"\\ud800\",\"message\":{\"content\":\"" +
                             text + "\"}}"},
      {"bad number in an ignored member",
       "{\"type\":\"assistant\",\"n\":01,\"message\":{\"content\":\"" + text + "\"}}"},
      {"raw control character", "{\"type\":\"assistant\",\"message\":{\"content\":\"" + text +
                                    "\t\"}}"},
      {"a record as an array", "[\"assistant\",{\"content\":\"" + text + "\"}]"},
      {"truncated", good.substr(0, good.size() - 3)},
      {"nested too deep", "{\"type\":\"assistant\",\"x\":" + std::string(300, '[') +
                              std::string(300, ']') + ",\"message\":{\"content\":\"" + text +
                              "\"}}"},
  };
  for (const auto& [name, line] : rejected) {
    SCOPED_TRACE(name);
    auto s = parse_file(AgentKind::Claude, dir, good + "\n" + line + "\n" + good + "\n");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->assistant_messages.size(), 2u);
    EXPECT_EQ(s->skipped_lines, 1u);
  }
  // Escaped member names match; inside blocks values are free: a repeated member keeps its
  // last value.
  auto s = parse_file(AgentKind::Claude, dir,
                      "{\"\\u0074ype\":\"assistant\",\"role\":1,\"role\":2,\"message\":{\"content\":[{"
                      "\"type\":\"tool_use\",\"id\":\"a\",\"id\":\"b\",\"name\":\"W\\u0072ite\","
                      "\"input\":{\"k\":1.5e3,\"k\":-0,\"big\":18446744073709551615}}]}}\n");
  ASSERT_TRUE(s.ok());
  expect_calls(*s, {{"b", "Write", "{\"big\":18446744073709551615,\"k\":0}"}});
  EXPECT_EQ(s->skipped_lines, 0u);
}

// Only response_item records count. A block without a type is kept as text, while the 50-byte one
// is too short. An output before its call gives an event with an empty name. function_call
// arguments are kept as the raw string, spaces included. The three skipped lines are the ones with
// a numeric timestamp, an object output and a repeated call_id.
TEST(CodexParser, ReadsResponseItems) {
  testing::TempDir dir;
  const std::string file =
      "{\"type\":\"session_meta\",\"payload\":{\"type\":\"message\",\"role\":\"assistant\","
      "\"content\":\"" + long_text('m') + "\"}}\n"
      "{\"timestamp\":\"T0\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":"
      "\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"" + long_text('a', 150) +
      "\"},{\"type\":\"output_text\",\"text\":\"" + long_text('b', 50) + "\"},{\"text\":\"" +
      long_text('c') + "\"}]}}\n"
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\",\"content\":\"" +
      long_text('u') + "\"}}\n"
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"call_id\":\"c1\","
      "\"output\":\"early\"}}\n"
      "{\"timestamp\":\"T1\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\","
      "\"name\":\"exec_command\",\"arguments\":\"{\\\"cmd\\\": \\\"ls\\\"}\",\"call_id\":\"c1\"}}\n"
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":\"shell\"}}\n"
      "{\"timestamp\":\"T2\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
      "\"call_id\":\"c1\",\"output\":\"Process exited with code 0\\nerror: warnings\"}}\n"
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"output\":"
      "\"permission denied\"}}\n"
      "{\"timestamp\":3,\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
      "\"call_id\":\"c1\",\"output\":\"x\"}}\n"
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"call_id\":\"c1\","
      "\"output\":{\"a\":1}}}\n"
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"call_id\":\"c1\","
      "\"output\":\"x\",\"call_id\":\"c2\"}}\n";
  auto s = parse_file(AgentKind::Codex, dir, file);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->assistant_messages,
            (std::vector<std::string>{long_text('a', 150), long_text('c')}));
  expect_calls(*s, {{"c1", "exec_command", "{\"cmd\": \"ls\"}"}, {"", "shell", ""}});
  // The early output and the later c1 output each give an event, and the event takes its timestamp
  // from the output line, here T2. The output without call_id is named after shell, the call
  // without a call_id.
  expect_events(*s, {{"", "success", std::nullopt},
                     {"exec_command", "success", "T2"},
                     {"shell", "success", std::nullopt}});
  // The later c1 output replaces the early one.
  EXPECT_EQ(s->tool_results.at("c1"), json("Process exited with code 0\nerror: warnings"));
  EXPECT_EQ(s->tool_results.at(""), json("permission denied"));
  EXPECT_EQ(s->skipped_lines, 3u);
}

// The three classifiers differ: 'permission denied' fails only for Claude and Kimi, 'command not
// found' only for Kimi, a panic for Claude and Codex, and a non-zero exit phrase only for Codex.
// Matching ignores letter case, as the upper-case rows show. Codex reads 'code 0 but error' as
// success, while ', ERROR logged' is an error for all three.
TEST(Outcome, RulesOfTheThreeFileParsers) {
  struct Case {
    const char* output;
    const char* claude;
    const char* kimi;
    const char* codex;
  };
  const Case cases[] = {
      {"Traceback (most recent call last)", "error", "error", "error"},
      {"permission denied", "error", "error", "success"},
      {"Permission DENIED", "error", "error", "success"},
      {"All tests passed", "success", "success", "success"},
      {"bash: foo: command not found", "success", "error", "success"},
      {"thread 'main' panicked", "error", "success", "error"},
      {"Process exited with code 0 but error", "error", "error", "success"},
      {"Process exited with code 1", "success", "success", "error"},
      {"exited with non-zero status", "success", "success", "error"},
      {"exited with code 0, ERROR logged", "error", "error", "error"},
      {"exited with code 0", "success", "success", "success"},
      {"No such file", "success", "success", "success"},
      {"\xC3\x89" "CHEC: ERROR", "error", "error", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(claude_outcome(c.output), c.claude);
    EXPECT_EQ(kimi_outcome(c.output), c.kimi);
    EXPECT_EQ(codex_outcome(c.output), c.codex);
  }
}

// The agent tool's own failure flag decides; only without one do the words of the text.
TEST(FileParsers, ToolsOwnFailureFlagsOutweighTheWords) {
  struct Case {
    const char* name;
    AgentKind kind;
    std::string result;  // the result's members (Claude block) or its output text (Codex)
    const char* outcome;
  };
  // json(output).dump() quotes the text as a JSON string, so the output member carries text that
  // may itself be JSON with metadata.
  auto codex = [](const char* output) { return json(output).dump(); };
  // For Claude, only is_error true decides; false, or a non-boolean value, leaves the words to
  // decide. For Codex, a numeric metadata.exit_code decides, zero as success and any other value
  // as error, even against the text. An absent, null or non-numeric code, a repeated metadata
  // member, or output that is not JSON leaves the words to decide.
  const Case cases[] = {
      {"claude is_error true", AgentKind::Claude,
       "\"is_error\":true,\"content\":\"All tests passed\"", "error"},
      {"claude is_error true, block content", AgentKind::Claude,
       "\"content\":[{\"type\":\"text\",\"text\":\"ok\"}],\"is_error\":true", "error"},
      {"claude is_error false", AgentKind::Claude,
       "\"is_error\":false,\"content\":\"grep: error.log matched\"", "error"},
      {"claude is_error false, fine text", AgentKind::Claude,
       "\"is_error\":false,\"content\":\"All tests passed\"", "success"},
      {"claude is_error absent", AgentKind::Claude, "\"content\":\"Error: refused\"", "error"},
      {"claude is_error a string", AgentKind::Claude,
       "\"is_error\":\"true\",\"content\":\"All tests passed\"", "success"},
      {"codex exit 0", AgentKind::Codex,
       codex("{\"output\":\"error: 0 failures\\n\",\"metadata\":{\"exit_code\":0,"
             "\"duration_seconds\":0.2}}"),
       "success"},
      {"codex exit 1", AgentKind::Codex,
       codex("{\"output\":\"All tests passed\",\"metadata\":{\"exit_code\":1}}"), "error"},
      {"codex exit code beats the exit phrase", AgentKind::Codex,
       codex("{\"output\":\"Process exited with code 0\",\"metadata\":{\"exit_code\":-1}}"),
       "error"},
      {"codex exit code absent", AgentKind::Codex,
       codex("{\"output\":\"done\",\"metadata\":{\"duration_seconds\":1}}"), "success"},
      {"codex exit code absent, error text", AgentKind::Codex,
       codex("{\"output\":\"Traceback\",\"metadata\":{}}"), "error"},
      {"codex exit code not a number", AgentKind::Codex,
       codex("{\"output\":\"panic: boom\",\"metadata\":{\"exit_code\":\"0\"}}"), "error"},
      {"codex exit code null", AgentKind::Codex,
       codex("{\"output\":\"fine\",\"metadata\":{\"exit_code\":null}}"), "success"},
      {"codex metadata twice", AgentKind::Codex,
       codex("{\"output\":\"error\",\"metadata\":{\"exit_code\":0},\"metadata\":{}}"), "error"},
      {"codex not JSON", AgentKind::Codex,
       codex("{\"exit_code\":0} error follows"), "error"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file;
    if (c.kind == AgentKind::Claude) {
      file = "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t\","
             "\"name\":\"Bash\",\"input\":{}}]}}\n"
             "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\","
             "\"tool_use_id\":\"t\"," + c.result + "}]}}\n";
    } else {
      file = "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":"
             "\"shell\",\"arguments\":\"{}\",\"call_id\":\"t\"}}\n"
             "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
             "\"call_id\":\"t\",\"output\":" + c.result + "}}\n";
    }
    auto s = parse_file(c.kind, dir, file);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(s->skipped_lines, 0u);
    expect_events(*s, {{c.kind == AgentKind::Claude ? "Bash" : "shell", c.outcome,
                        std::nullopt}});
    // Only the flag itself is kept as the tool's own verdict, not an outcome read from words.
    const bool flagged =
        c.kind == AgentKind::Claude && c.result.find("\"is_error\":true") != std::string::npos;
    // flagged is false for every Codex case, so an exit code never lands in flagged_failures.
    EXPECT_EQ(s->flagged_failures.contains("t"), flagged);
  }
}

// Builds one Kimi record line; extra is inserted as further members before message, such as a
// timestamp.
std::string kimi_line(const std::string& message, const std::string& extra = "") {
  return "{\"type\":\"message\"" + extra + ",\"message\":" + message + "}\n";
}
// Builds one assistant line with a toolCall block per id, named 'n' plus the id so the events can
// be told apart.
std::string kimi_calls(std::initializer_list<const char*> ids) {
  std::string blocks;
  for (const char* id : ids) {
    if (!blocks.empty()) blocks += ",";
    blocks += std::string("{\"type\":\"toolCall\",\"id\":\"") + id + "\",\"name\":\"n" + id +
              "\",\"arguments\":{\"p\":\"" + id + "\"}}";
  }
  return kimi_line("{\"role\":\"assistant\",\"content\":[" + blocks + "]}");
}
std::string kimi_result(const std::string& text, const std::string& ts = "") {
  return kimi_line("{\"role\":\"toolResult\",\"content\":[{\"type\":\"text\",\"text\":\"" + text +
                       "\"}]}",
                   ts.empty() ? "" : ",\"timestamp\":\"" + ts + "\"");
}

// Kimi results carry no call id, so each is paired in order with the calls pending from the last
// assistant message that had calls.
TEST(KimiParser, PairsResultsByPosition) {
  testing::TempDir dir;
  const std::string say =
      kimi_line("{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                long_text('k') + "\"}]}");
  struct Case {
    const char* name;
    std::string file;
    std::vector<ToolEvent> events;
    std::vector<std::pair<std::string, std::string>> results;
  };
  // In the last case, the result with string content and a numeric timestamp is skipped without
  // using a pending call. 'command not found' then pairs with A, and B gets nothing.
  const std::vector<Case> cases = {
      {"two calls, two results", kimi_calls({"A", "B"}) + kimi_result("ok", "t1") + kimi_result("fine", "t2"),
       {{"nA", "success", "t1"}, {"nB", "success", "t2"}},
       {{"A", "ok"}, {"B", "fine"}}},
      {"a new message with calls replaces the pending ones",
       kimi_calls({"A", "B"}) + kimi_result("ok") + kimi_calls({"C"}) + kimi_result("denied"),
       {{"nA", "success", std::nullopt}, {"nC", "error", std::nullopt}},
       {{"A", "ok"}, {"C", "denied"}}},
      {"a message without calls keeps them",
       kimi_calls({"A", "B"}) + kimi_result("ok") + say + kimi_result("DENIED"),
       {{"nA", "success", std::nullopt}, {"nB", "error", std::nullopt}},
       {{"A", "ok"}, {"B", "DENIED"}}},
      {"no call at all drops the result", kimi_result("x"), {}, {}},
      {"the last call takes one extra result only while it has none",
       kimi_calls({"A", "B"}) + kimi_result("1") + kimi_result("2") + kimi_result("3"),
       {{"nA", "success", std::nullopt}, {"nB", "success", std::nullopt}},
       {{"A", "1"}, {"B", "2"}}},
      {"a skipped result line leaves the pending calls",
       kimi_calls({"A", "B"}) +
           kimi_line("{\"role\":\"toolResult\",\"content\":\"bad\"}", ",\"timestamp\":7") +
           kimi_result("command not found"),
       {{"nA", "error", std::nullopt}},
       {{"A", "command not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse_file(AgentKind::Kimi, dir, c.file);
    ASSERT_TRUE(s.ok());
    expect_events(*s, c.events);
    ASSERT_EQ(s->tool_results.size(), c.results.size());
    for (const auto& [id, text] : c.results) EXPECT_EQ(s->tool_results.at(id), json(text));
  }
}

// A string content counts as text. A toolCall without an id gets an empty id, and string arguments
// are kept as their quoted JSON. The text blocks of one result join with a line feed, and a
// content of bare strings gives an empty text. Records that are not of type message, or have
// neither an assistant nor a toolResult role, add nothing.
TEST(KimiParser, ReadsBlocksAndOutputs) {
  testing::TempDir dir;
  const std::string file =
      kimi_line("{\"role\":\"assistant\",\"content\":\"" + long_text('s') + "\"}") +
      kimi_line("{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                long_text('t', 99) + "\"},{\"type\":\"toolCall\",\"name\":\"write\",\"arguments\":"
                "\"{\\\"a\\\":1}\"},{\"type\":\"toolCall\",\"id\":\"x\"}]}") +
      kimi_line("{\"role\":\"toolResult\",\"content\":[{\"type\":\"text\",\"text\":\"a\"},"
                "{\"type\":\"text\",\"text\":\"b\"}]}", ",\"timestamp\":\"T9\"") +
      kimi_line("{\"role\":\"toolResult\",\"content\":[\"a\",\"b\"]}") +
      kimi_line("{\"role\":\"user\",\"content\":\"" + long_text('u') + "\"}") +
      kimi_line("{\"content\":\"" + long_text('n') + "\"}") +
      "{\"type\":\"session\",\"message\":{\"role\":\"assistant\",\"content\":\"" + long_text('o') +
      "\"}}\n";
  auto s = parse_file(AgentKind::Kimi, dir, file);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->assistant_messages, std::vector<std::string>{long_text('s')});
  expect_calls(*s, {{"", "write", "\"{\\\"a\\\":1}\""}, {"x", "", ""}});
  expect_events(*s, {{"write", "success", "T9"}, {"", "success", std::nullopt}});
  EXPECT_EQ(s->tool_results.at(""), json("a\nb"));
  EXPECT_EQ(s->tool_results.at("x"), json(""));
}

// Calls and texts come from chat_history.jsonl, and events only from events.jsonl. Only the first
// message's call survives, and only the 100-byte text is kept. A record of type tool_result counts
// like tool, so c1 ends with [1], and a result without content is stored as null. An outcome such
// as FAILED is kept as written.
TEST(GrokParser, ReadsTheSessionFolder) {
  testing::TempDir dir;
  const std::string chat =
      "{\"type\":\"assistant\",\"content\":\"ok\",\"tool_calls\":[{\"id\":\"c1\",\"name\":\"write\","
      "\"arguments\":\"{}\"}]}\n"
      "{\"type\":\"assistant\",\"content\":\"" + long_text('a') + "\",\"tool_calls\":[{\"id\":\"c2\","
      "\"name\":\"write\",\"arguments\":{}}]}\n"
      "{\"type\":\"assistant\",\"content\":\"" + long_text('b') + "\",\"tool_calls\":null}\n"
      "{\"type\":\"assistant\",\"content\":\"" + long_text('c', 100) + "\"}\n"
      "{\"type\":\"assistant\",\"content\":\"" + long_text('d', 99) + "\"}\n"
      "{\"type\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" + long_text('e') + "\"}]}\n"
      "{\"type\":\"tool\",\"tool_call_id\":\"c1\",\"content\":\"File written\"}\n"
      "{\"type\":\"tool_result\",\"tool_call_id\":\"c1\",\"content\":[1]}\n"
      "{\"type\":\"tool\",\"content\":\"lost\"}\n"
      "{\"type\":\"tool\",\"tool_call_id\":\"c3\"}\n"
      "{\"type\":\"tool\",\"tool_call_id\":{\"a\":1},\"content\":\"x\"}\n"
      "{\"type\":\"Tool\",\"tool_call_id\":\"c4\",\"content\":\"x\"}\n"
      "{\"type\":\"user\",\"content\":\"" + long_text('u') + "\"}\n";
  const std::string events =
      "{\"type\":\"tool_completed\",\"tool_name\":\"write\",\"outcome\":\"success\",\"ts\":"
      "\"2025-03-01T10:00:00Z\"}\n"
      "{\"type\":\"tool_completed\",\"tool_name\":\"write\",\"outcome\":\"FAILED\"}\n"
      "{\"type\":\"tool_completed\",\"tool_name\":\"write\"}\n"
      "{\"type\":\"tool_started\",\"tool_name\":\"write\",\"outcome\":\"x\"}\n"
      "{\"type\":\"tool_completed\",\"tool_name\":\"write\",\"outcome\":\"x\",\"ts\":1740823200}\n";
  dir.write("sess/chat_history.jsonl", chat);
  dir.write("sess/events.jsonl", events);
  auto s = parser_for(AgentKind::Grok).parse({dir.path() / "sess", false});
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  expect_calls(*s, {{"c1", "write", "{}"}});
  EXPECT_EQ(s->assistant_messages,
            (std::vector<std::string>{long_text('c', 100)}));
  ASSERT_EQ(s->tool_results.size(), 2u);
  EXPECT_EQ(s->tool_results.at("c1"), json::parse("[1]"));
  EXPECT_TRUE(s->tool_results.at("c3").is_null());
  expect_events(*s, {{"write", "success", "2025-03-01T10:00:00Z"}, {"write", "FAILED", std::nullopt}});
  EXPECT_EQ(s->skipped_lines, 4u);  // three chat lines, one event line

  // Without an events file there are no events; the chat file is required.
  dir.write("only/chat_history.jsonl", chat);
  auto only = parser_for(AgentKind::Grok).parse({dir.path() / "only", false});
  ASSERT_TRUE(only.ok());
  EXPECT_TRUE(only->events.empty());
}

// A file where a folder is expected, a folder without chat_history.jsonl and a missing folder each
// fail with a message. Invalid UTF-8 in events.jsonl fails the whole parse even though the chat
// file is fine.
TEST(GrokParser, PathErrors) {
  testing::TempDir dir;
  const auto file = dir.write("a.jsonl", "{}\n");
  auto as_file = parser_for(AgentKind::Grok).parse({file, true});
  ASSERT_FALSE(as_file.ok());
  EXPECT_EQ(as_file.error().message(), "GrokParser expects a session directory, got " + file.string());
  for (const auto& folder : {dir.path(), dir.path() / "missing"}) {
    auto r = parser_for(AgentKind::Grok).parse({folder, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "chat_history.jsonl not found in " + folder.string());
  }
  dir.write("bad/chat_history.jsonl", "{}\n");
  dir.write("bad/events.jsonl", "\xC3\n");
  auto bad = parser_for(AgentKind::Grok).parse({dir.path() / "bad", false});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), kInvalidUtf8);
}

}  // namespace
}  // namespace tarnwick::session
