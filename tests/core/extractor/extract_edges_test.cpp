/*
 * Tests extract_edges, which turns a parsed session's tool calls, results and events into
 * decision-to-outcome causal edges in the store, and the text helpers behind it. The fixture runs
 * on a store with a fake clock fixed at kNow and reads each edge back with the chunk texts at both
 * of its ends, in insertion order. Tests build ParsedSession values by hand or parse a Claude Code
 * transcript, run the extraction, then check the report counters and each edge's label,
 * confidence, task tag and time. The text helpers are checked directly on small cases.
 */
#include "core/extractor/extract_edges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session/parser.hpp"
#include "core/util/clock.hpp"
#include "tests/core/session/session_fixture.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace tarnwick::extractor {
namespace {

using nlohmann::json;
using session::ParsedSession;
using session::ToolCall;
using session::ToolEvent;

// Fake current time in Unix seconds; an edge whose event time is missing or unparsable carries it
// as event_time.
constexpr int64_t kNow = 1'800'000'000;

// One causal edge as read back, with the decision and outcome texts taken from the chunks it
// joins.
struct Edge {
  std::string decision, outcome, relation, discovered_by, task_tag;
  double confidence;
  int64_t event_time;
  // True when outcome_polarity is set; every test here expects it unset.
  bool has_polarity;
};

class ExtractEdgesTest : public store::testing::StoreTest {
 protected:
  // Rows come in edge id order, so they line up with the order of the tool calls; a failed step
  // ends the read and also fails the test.
  std::vector<Edge> edges() {
    std::vector<Edge> out;
    auto conn = store::checkout_connection(store());
    EXPECT_TRUE(conn.ok());
    auto stmt = (*conn)->prepare_uncached(
        "SELECT cf.text, ct.text, ce.relation, ce.discovered_by, ce.task_tag, ce.confidence, "
        "ce.event_time, ce.outcome_polarity IS NOT NULL FROM causal_edges ce "
        "JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id ORDER BY ce.id");
    EXPECT_TRUE(stmt.ok());
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok());
      if (!row.ok() || !*row) break;
      out.push_back({std::string(stmt->text_view_at(0)), std::string(stmt->text_view_at(1)),
                     std::string(stmt->text_view_at(2)), std::string(stmt->text_view_at(3)),
                     std::string(stmt->text_view_at(4)), stmt->double_at(5), stmt->int64_at(6),
                     stmt->int64_at(7) != 0});
    }
    return out;
  }
  clock::ScopedFakeClock clock_{kNow};
};

TEST_F(ExtractEdgesTest, EmptySessionWritesNothing) {
  // A default ParsedSession has no calls, so all six counters sum to zero and no row is written.
  const ExtractReport r = extract_edges(store(), ParsedSession{});
  EXPECT_EQ(r.tool_calls_seen + r.decisions + r.inserted + r.skipped + r.high_confidence +
                r.llm_inferred,
            0u);
  EXPECT_TRUE(edges().empty());
}

TEST_F(ExtractEdgesTest, LabelsConfidencesTagsAndEvents) {
  ParsedSession s;
  // Adds a tool call and, when given, its result under the same id; a call without a result gets
  // no tool_results entry at all.
  auto call = [&](std::string id, std::string name, std::string args, std::optional<json> result) {
    s.tool_calls.push_back({id, std::move(name), std::move(args)});
    if (result) s.tool_results[id] = *result;
  };
  // 1: observation whose first line shows a failure: a rule decision, error word hit.
  call("1", "Bash", R"({"command":"cargo build"})", json("error: could not compile app (cargo)"));
  // 2: write confirmed by "written", no event: llm_inferred 0.5, code-edit.
  call("2", "Write", R"({"file_path":"/tmp/a.txt","content":"x"})",
       json("File written successfully"));
  // 3: observation whose marker is on the sixth line: skipped.
  call("3", "Read", R"({"file_path":"x"})", json("1\n2\n3\n4\n5\nerror: late"));
  // 4: unknown tool: skipped.
  call("4", "Delete", "{}", json("ok"));
  // 5: write without a result: in no count.
  call("5", "Edit", "{}", std::nullopt);
  // 6, 7, 8: three Edit decisions, two Edit events (success with an offset time, failure).
  call("6", "Edit", R"({"b":1,"a":[1,2]})", json("done"));
  // Arguments that are not JSON are used as they stand, and an array result keeps only its
  // strings, joined by a space, giving "patched ok".
  call("7", "Edit", "ls -la", json(json::array({"patched", 3, "ok"})));
  // A JSON null result is a present result whose text is "null", not a missing one.
  call("8", "MultiEdit", "{}", json(nullptr));
  // 9: observation without a result: skipped.
  call("9", "read_write_file", "{}", std::nullopt);
  // 10: "Permission denied" decides "rule" whatever the event says; "testing" before "build".
  call("10", "exec", R"({"command":"cargo test"})", json("Permission denied"));
  // By the expected rows, the Edit events go to calls 6 and 7 in turn: 18:00+08:00 is 10:00Z =
  // 1740823200 for call 6, while call 7's time has no offset, fails to parse and falls back to
  // kNow; MultiEdit gets no event.
  s.events = {ToolEvent{"Read", "failure", std::nullopt},
              ToolEvent{"Edit", "success", "2025-03-01T18:00:00+08:00"},
              ToolEvent{"Edit", "failure", "2025-03-01T10:00:00"},
              ToolEvent{"exec", "success", "2025-03-01T10:00:00Z"}};

  const ExtractReport r = extract_edges(store(), s);
  // 10 seen = 6 decisions (1, 2, 6, 7, 8, 10) + 3 skipped (3, 4, 9) + call 5, which has no result
  // and counts nowhere else.
  EXPECT_EQ(r.tool_calls_seen, 10u);
  EXPECT_EQ(r.decisions, 6u);
  EXPECT_EQ(r.inserted, 6u);
  EXPECT_EQ(r.skipped, 3u);
  EXPECT_EQ(r.high_confidence, 1u);  // only call 1 is a confirmed rule decision at 0.8
  // Only call 2 is labelled llm_inferred.
  EXPECT_EQ(r.llm_inferred, 1u);

  const std::vector<Edge> got = edges();
  ASSERT_EQ(got.size(), 6u);
  struct Want {
    std::string decision, outcome, label, tag;
    double confidence;
    int64_t time;
  };
  // Confidences by label: a rule decision is 0.8 when its outcome confirms it ("cargo" is shared)
  // and 0.65 otherwise; temporal is 0.4 with a success event and 0.3 for MultiEdit, which has
  // neither event nor text; llm_inferred is 0.5.
  const Want want[] = {
      {"Bash(cargo build)", "error: could not compile app (cargo)", "rule", "build", 0.8, kNow},
      {"Write(/tmp/a.txt)", "File written successfully", "llm_inferred", "code-edit", 0.5, kNow},
      {"Edit([1,2])", "done", "temporal", "code-edit", 0.4, 1740823200},
      {"Edit(ls -la)", "patched ok", "rule", "code-edit", 0.65, kNow},
      {"MultiEdit({})", "null", "temporal", "code-edit", 0.3, kNow},
      {"exec(cargo test)", "Permission denied", "rule", "testing", 0.65, 1740823200},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].decision);
    EXPECT_EQ(got[i].decision, want[i].decision);
    EXPECT_EQ(got[i].outcome, want[i].outcome);
    EXPECT_EQ(got[i].relation, "caused");
    EXPECT_EQ(got[i].discovered_by, want[i].label);
    EXPECT_EQ(got[i].task_tag, want[i].tag);
    EXPECT_DOUBLE_EQ(got[i].confidence, want[i].confidence);
    EXPECT_EQ(got[i].event_time, want[i].time);
    EXPECT_FALSE(got[i].has_polarity);
  }
  // The session is read, not consumed.
  EXPECT_EQ(s.events.size(), 4u);
}

// A Claude Code result flagged "is_error" is a failure even when its text reads fine: the
// observation becomes a rule decision, though an earlier Bash call's event (a success) is the one
// it claims. Unflagged, the same text is skipped.
TEST_F(ExtractEdgesTest, TheToolsOwnFailureFlagMakesAnObservationADecision) {
  // Builds two transcript lines: an assistant tool_use of Bash with the command, then the user's
  // tool_result with the given text and the optional is_error field.
  auto call = [](const std::string& id, const std::string& command, const std::string& result,
                 const char* flag) {
    return "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"" +
           id + "\",\"name\":\"Bash\",\"input\":{\"command\":\"" + command +
           "\"}}]}}\n{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\","
           "\"tool_use_id\":\"" +
           id + "\",\"content\":\"" + result + "\"" + flag + "}]}}\n";
  };
  testing::TempDir dir;
  const auto path =
      dir.write("s.jsonl", call("1", "ls", "a.txt", "") +
                               call("2", "make check", "all good", ",\"is_error\":true") +
                               call("3", "make lint", "all good", ",\"is_error\":false"));
  auto s = session::ClaudeParser().parse({path, true});
  ASSERT_TRUE(s.ok()) << s.error().to_string();

  const ExtractReport r = extract_edges(store(), *s);
  EXPECT_EQ(r.tool_calls_seen, 3u);
  // Call 1's unflagged result and call 3's explicit false are both skipped.
  EXPECT_EQ(r.skipped, 2u);
  EXPECT_EQ(r.decisions, 1u);
  const std::vector<Edge> got = edges();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].decision, "Bash(make check)");
  EXPECT_EQ(got[0].outcome, "all good");
  EXPECT_EQ(got[0].discovered_by, "rule");
  // "all good" shares nothing with "make check", so the rule decision stays at the unconfirmed
  // 0.65.
  EXPECT_DOUBLE_EQ(got[0].confidence, 0.65);
  EXPECT_FALSE(got[0].has_polarity);
}

TEST_F(ExtractEdgesTest, ARefusedWriteIsCountedAsADecisionOnly) {
  // The trigger aborts any chunk insert whose text starts with "Write(refuse", so the middle call
  // fails in the store.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN NEW.text LIKE 'Write(refuse%' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ParsedSession s;
  for (const char* path : {"keep1", "refuse", "keep2"}) {
    s.tool_calls.push_back({path, "Write", std::string(R"({"file_path":")") + path + "\"}"});
    s.tool_results[path] = json(std::string(path) + " written");
  }
  const ExtractReport r = extract_edges(store(), s);
  // The refused call still counts as a decision but not as inserted, and the call after it is
  // still written.
  EXPECT_EQ(r.decisions, 3u);
  EXPECT_EQ(r.inserted, 2u);
  const auto got = edges();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].decision, "Write(keep2)");
}

TEST(ExtractorText, SummariesCutsAndConfirmation) {
  // A 70-character path is cut to 50 characters and "..."; 50 stay whole.
  ParsedSession s;
  // An array keeps only its string items, joined by one space; numbers and objects drop out.
  EXPECT_EQ(result_text(json::parse(R"([1,"a",{"b":2},"c"])")), "a c");
  // An object is written out as JSON with its keys in sorted order.
  EXPECT_EQ(result_text(json::parse(R"({"b":1,"a":null})")), R"({"a":null,"b":1})");
  // An array with no strings gives empty text.
  EXPECT_EQ(result_text(json::array({1})), "");

  struct Case {
    const char* decision;
    const char* result;
    bool want;
  };
  // In these cases a result confirms through a token it shares with the argument summary, compared
  // without regard to case ('.' kept inside tokens), or through a word such as "written",
  // "updated" or "completed"; "saved" and one-letter tokens do not count.
  const Case cases[] = {
      {"Write(/tmp/a.txt)", "File written successfully", true},   // the write row
      {"Write(/tmp/a.txt)", "saved", false},                       // tokens too short or absent
      {"Bash(cargo build)", "Compiling CARGO", true},              // a 4-byte token, any case
      {"Read(src/main.rs)", "main.rs: 3 lines", true},             // '.' stays in a token
      {"Read(a b c)", "a b c", false},
      {"search_replace", "File UPDATED", true},                    // no parentheses
      {"Edit(\xC3\x9C" "bersicht)", "\xC3\xBC" "bersicht ok", true},  // lower-cased letters
      {"spawn_subagent(x)", "task completed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    EXPECT_EQ(outcome_confirms(c.decision, c.result), c.want);
  }
}

TEST(ExtractorText, Rfc3339) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // An offset is subtracted: 18:00+08:00 and 05:00-05:00 are both 10:00Z = 1740823200; the .999
  // fraction is dropped, not rounded, and lower-case t and z are accepted.
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", 1740823200},
      {"2025-03-01T18:00:00+08:00", 1740823200},
      {"2025-03-01t10:00:00.999z", 1740823200},
      {"2025-03-01 05:00:00-05:00", 1740823200},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2025-03-01T10:00:00", std::nullopt},
      {"2025-02-29T10:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T10:00:00Z ", std::nullopt},
      {"2025-03-01T10:00:00.Z", std::nullopt},
      {"2025-03-01T10:00:00+0800", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.want);
  }
}

TEST_F(ExtractEdgesTest, LongArgumentSummariesAreCut) {
  ParsedSession s;
  const std::string path = "/srv/app/services/billing/src/handlers/authentication_middleware_v2.rs";
  // The 70-character path keeps its first 50 characters plus "..."; a 50-character value stays
  // whole.
  const std::string fifty(50, 'x');
  s.tool_calls = {{"a", "Write", R"({"file_path":")" + path + "\"}"},
                  {"b", "Write", R"({"prompt":")" + fifty + R"(","zz":1})"},
                  {"c", "Write", R"({"command":null})"}};
  // Every result is "ok", which confirms nothing, so only the decision texts matter here.
  for (const char* id : {"a", "b", "c"}) s.tool_results[id] = json("ok");
  extract_edges(store(), s);
  const auto got = edges();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].decision, "Write(/srv/app/services/billing/src/handlers/authenticat...)");
  EXPECT_EQ(got[1].decision, "Write(" + fifty + ")");
  // A command key wins even when its value is null, giving "null" as the summary.
  EXPECT_EQ(got[2].decision, "Write(null)");
}

}  // namespace
}  // namespace tarnwick::extractor
