/*
 * Tests the step that turns a chat session into typed memory items. It covers the fixed system
 * prompt's size and section order, and the user message built from the session date, recent
 * memories and turns. It also covers the lenient reader of model replies and the request and retry
 * behaviour against a scripted model server. show() flattens each parsed item to one string, so
 * whole expected lists compare at once.
 */
#include "core/distill/extract_items.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/util/clock.hpp"
#include "core/util/unicode.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::distill {
namespace {

using nlohmann::json;

// kind:text|date|supersedes|decision|relation, absent fields empty.
std::string show(const RawItem& i) {
  // Absent fields print empty, so "fact:A||||" is a fact with text A and no date, supersedes,
  // decision or relation.
  return fmt::format("{}:{}|{}|{}|{}|{}", item_kind_label(i.kind), i.text, i.date.value_or(""),
                     i.supersedes.value_or(""), i.decision.value_or(""),
                     i.causal_relation ? extractor::causal_relation_text(*i.causal_relation) : "");
}

// day is the fallback date for items without a valid date of their own.
std::vector<std::string> shown(std::string_view reply, std::string_view day = "") {
  std::vector<std::string> out;
  for (const auto& item : parse_items(reply, day)) out.push_back(show(item));
  return out;
}

using V = std::vector<std::string>;

TEST(ExtractPrompt, ShapeAndFixedSections) {
  const std::string_view p = kMemoryExtractorPrompt;
  // Bytes exceed code points by 36, so the prompt holds multi-byte characters; any edit to the
  // prompt moves these counts.
  EXPECT_EQ(unicode::char_count(p), 10982u);
  EXPECT_EQ(p.size(), 11018u);
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 156);
  EXPECT_NE(p.back(), '\n');
  size_t at = 0;
  for (const char* heading :
       {"\n# What to Extract\n", "\n# Critical Extraction Rules\n",
        "\n## Rule 1: Extract ALL Dimensions — Not Just the First Topic\n",
        "\n## Rule 2: Preserve Exact Specifics\n", "\n## Rule 3: Capture Transitions and Changes\n",
        "\n## Rule 4: Extract Incidental Facts from Questions\n",
        "\n## Rule 5: Temporal Grounding\n", "\n## Rule 6: Contextually Rich Memories\n",
        "\n# Item Format\n", "\n# CRITICAL: Rudada Item Extraction\n", "\n# Examples\n",
        "\n# Extraction Checklist (verify before outputting)\n",
        "\n# Anti-Repetition (HARD RULE)\n", "\n# Output\n"}) {
    const size_t found = p.find(heading, at);
    ASSERT_NE(found, std::string_view::npos) << heading;
    // The next heading is searched from this one's position, so the headings must appear in this
    // order.
    at = found;
  }
  EXPECT_NE(
      p.find("\n- Output AT MOST 20 items. If you have more candidates, keep only the 20 most "
             "valuable.\n"),
      std::string_view::npos);
  EXPECT_TRUE(p.ends_with("\n\nReturn [] if nothing is worth remembering."));
}

TEST(ExtractUserMessage, DateRecentMemoriesAndTurns) {
  EXPECT_EQ(build_user_message("2025-03-07", {}, {}),
            "Session date: 2025-03-07\n\nConversation:\n");
  EXPECT_EQ(build_user_message("", {{" user ", "  I moved house. "}}, {}),
            "Session date: \n\nConversation:\n user : I moved house.\n");
  std::vector<std::string> recent;
  for (int i = 1; i <= 25; ++i) recent.push_back("m" + std::to_string(i));
  const std::string msg = build_user_message("d", {{"a", "b"}}, recent);
  std::string expected =
      "Session date: d\n\nRecently stored memories (do NOT re-extract these — detect transitions "
      "instead):\n";
  // Of 25 recent memories, only the first 20 are listed.
  for (int i = 1; i <= 20; ++i) expected += "- m" + std::to_string(i) + "\n";
  expected += "\nConversation:\na: b\n";
  EXPECT_EQ(msg, expected);
}

TEST(ParseItems, ThreeReadingStages) {
  struct Case {
    const char* name;
    std::string reply;
    V expected;
  };
  // The keys text, content and description are read as text, and type is read as kind. A fence
  // with an upper-case tag is still read, and an array inside prose is found. An object's memory
  // member is used when items is unreadable, but an object inside prose yields nothing. Unreadable
  // elements are skipped, and an object with both text and content gives nothing. A repeated key
  // keeps its last value, braces inside strings end nothing, and repeats differing only in case
  // and spaces keep the first.
  const Case cases[] = {
      {"bare array",
       R"([{"kind":"fact","text":"A"},{"type":"event","content":"B"}])",
       {"fact:A||||", "event:B||||"}},
      {"json fence", "```json\n[{\"description\": \"A\"}]\n```", {"fact:A||||"}},
      {"plain fence", "```\n[{\"text\": \"A\"}]```", {"fact:A||||"}},
      {"upper-case tag is salvaged",
       "```JSON\n[{\"text\": \"A\"}, {\"text\": \"B\"}]\n```",
       {"fact:A||||", "fact:B||||"}},
      {"empty array", "[]", {}},
      {"empty reply", "   ", {}},
      {"prose", "I could not find anything.", {}},
      {"memories member",
       R"({"memories": [{"kind": "fact", "text": "Likes tea"}]})",
       {"fact:Likes tea||||"}},
      {"unreadable items passed over",
       R"({"items": "none", "memory": [{"text": "A"}]})",
       {"fact:A||||"}},
      {"single object", R"({"text": "Owns a bike", "type": "fact"})", {"fact:Owns a bike||||"}},
      {"array in prose",
       "Here you go: [{\"text\": \"A\"}, {\"text\": \"B\"}] Hope it helps.",
       {"fact:A||||", "fact:B||||"}},
      {"outer object only", "Sure: {\"items\": [{\"text\": \"A\"}]} done", {}},
      {"bad element salvaged",
       R"([{"text": 5}, {"text": "ok"}, {"text": "also"}])",
       {"fact:ok||||", "fact:also||||"}},
      {"text and content", R"([{"text": "A", "content": "B"}])", {}},
      {"kind twice: second wins",
       R"([{"kind": "fact", "kind": "event", "text": "A"}])",
       {"event:A||||"}},
      {"null text unreadable", R"([{"text": null}, {"text": "B"}])", {"fact:B||||"}},
      {"braces inside strings",
       R"(x {"text": "a } { b"} y {"text": "c\"}"})",
       {"fact:a } { b||||", "fact:c\"}||||"}},
      {"repeats",
       R"([{"text":"Likes tea"},{"kind":"event","text":" likes TEA "},{"text":"likes tea"}])",
       {"fact:Likes tea||||"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.reply), c.expected);
  }
}

TEST(ParseItems, FieldRules) {
  struct Case {
    const char* name;
    const char* object;
    const char* day;
    const char* expected;
  };
  // A recognised causal_relation, trimmed and case-folded, makes the item causal (" Correlated "
  // gives co_occurrence); an unknown one is dropped and the kind kept. An unknown kind becomes
  // fact. A date must be a real calendar day, or else the trimmed session day is used, or none:
  // 2024-02-30 falls back to 2025-01-01. supersedes is trimmed and left empty when blank, null or
  // the text null. decision is kept as given unless empty.
  const Case cases[] = {
      {"relation makes causal",
       R"({"kind":"fact","causal_relation":" Correlated ","decision":"d","text":"t"})", "",
       "causal:t|||d|co_occurrence"},
      {"causal without relation", R"({"kind":"causal","text":"t"})", "", "causal:t||||"},
      {"unknown relation", R"({"kind":"lesson","causal_relation":"because","text":"t"})", "",
       "lesson:t||||"},
      {"kind case", R"({"kind":" Lesson ","text":"t"})", "", "lesson:t||||"},
      {"unknown kind", R"({"kind":"opinion","text":"t"})", "", "fact:t||||"},
      {"co-occurrence spelling", R"({"causal_relation":"co-occurrence","text":"t"})", "",
       "causal:t||||co_occurrence"},
      {"own date", R"({"text":"t","date":" 2024-02-29 "})", "2025-01-01", "fact:t|2024-02-29|||"},
      {"impossible date", R"({"text":"t","date":"2024-02-30"})", " 2025-01-01 ",
       "fact:t|2025-01-01|||"},
      {"prose date", R"({"text":"t","date":"soon"})", "2025-01-01", "fact:t|2025-01-01|||"},
      {"number date", R"({"text":"t","date":20240101})", "2025-01-01", "fact:t|2025-01-01|||"},
      {"no valid date", R"({"text":"t","date":"x"})", "someday", "fact:t||||"},
      {"supersedes trimmed", R"({"text":"t","supersedes":" likes coffee "})", "",
       "fact:t||likes coffee||"},
      {"supersedes null text", R"({"text":"t","supersedes":"null"})", "", "fact:t||||"},
      {"supersedes blank", R"({"text":"t","supersedes":"   "})", "", "fact:t||||"},
      {"supersedes json null", R"({"text":"t","supersedes":null})", "", "fact:t||||"},
      {"decision kept untrimmed", R"({"text":"t","decision":"  ran tests  "})", "",
       "fact:t|||  ran tests  |"},
      {"empty decision", R"({"text":"t","decision":""})", "", "fact:t||||"},
      {"blank text dropped", R"({"text":"   "})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const V got = shown(std::string("[") + c.object + "]", c.day);
    // Each object is wrapped in an array; an empty expected string means no item.
    EXPECT_EQ(got, std::string(c.expected).empty() ? V{} : V{c.expected});
  }
  // A number as relation or decision makes the object unreadable.
  EXPECT_EQ(shown(R"([{"text":"t","decision":3}])"), V{});
}

TEST(ParseItems, DeepNestingIsRefusedNotFatal) {
  // 100000 nested brackets must be refused and give no items, without ending the process.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(shown(deep), V{});
}

class ExtractItemsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing_support::FakeOpenAi>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    testing_support::clear_model_env();
    server_->reset();
  }
  llm::LlmConfig config() const { return {server_->url(), "k", "m"}; }
  // Per the tests below, retries wait about 100 ms and then 200 ms, and no attempt starts past 400
  // ms.
  static RetrySettings fast() {
    return {std::chrono::milliseconds(100), std::chrono::milliseconds(1000),
            std::chrono::milliseconds(400)};
  }
  static inline std::unique_ptr<testing_support::FakeOpenAi> server_;
};

TEST_F(ExtractItemsTest, RequestAndReply) {
  server_->script({{"content", "```json\n[{\"kind\": \"event\", \"text\": \"Moved\"}]\n```"}});
  auto items = extract_items(config(), "2025-03-07", {{"user", " I moved. "}});
  ASSERT_TRUE(items.ok()) << items.error().to_string();
  ASSERT_EQ(items->size(), 1u);
  // The item has no date of its own, so it takes the session date.
  EXPECT_EQ(show((*items)[0]), "event:Moved|2025-03-07|||");
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json body = json::parse(reqs[0]["body"].get<std::string>());
  // Fixed request settings: at most 8000 tokens, temperature 0, the configured model, the prompt
  // as the first message and the built user message second.
  EXPECT_EQ(body["max_tokens"], 8000);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kMemoryExtractorPrompt));
  EXPECT_EQ(body["messages"][1]["content"],
            "Session date: 2025-03-07\n\nConversation:\nuser: I moved.\n");
}

TEST_F(ExtractItemsTest, RetriesWithBackoffThenSucceeds) {
  // One 500 reply, then a good one, so a single retry succeeds.
  server_->script(json::array({{{"status", 500}}, {{"content", "[{\"text\": \"A\"}]"}}}));
  auto items = extract_items(config(), "", {{"u", "x"}}, {}, fast());
  ASSERT_TRUE(items.ok()) << items.error().to_string();
  EXPECT_EQ(items->size(), 1u);
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(ExtractItemsTest, RetriesRunOutWithinTheBudget) {
  server_->set_default("/chat/completions", {{"status", 502}});
  const clock::Timer timer;
  auto items = extract_items(config(), "", {{"u", "x"}}, {}, fast());
  ASSERT_FALSE(items.ok());
  // The error reports the last failure.
  EXPECT_EQ(items.error().message(), "LLM API returned status 502 Bad Gateway");
  // Attempts at about 0, 100 and 300 ms; a fourth would start past the 400 ms budget.
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Attempt start times are in seconds; the gaps allow 10 ms of slack under 100 and 200 ms.
  const double gap1 = reqs[1]["started"].get<double>() - reqs[0]["started"].get<double>();
  const double gap2 = reqs[2]["started"].get<double>() - reqs[1]["started"].get<double>();
  EXPECT_GE(gap1, 0.09);
  EXPECT_GE(gap2, 0.19);
  // Bounds the whole call, waits included.
  EXPECT_LT(timer.elapsed_ms(), 2000);
}

TEST_F(ExtractItemsTest, SlowFailurePastTheBudgetIsNotRetried) {
  // A single 500 reply that takes 0.5 s, past the 400 ms budget, so the failure is not retried.
  server_->script({{"status", 500}, {"delay", 0.5}});
  auto items = extract_items(config(), "", {{"u", "x"}}, {}, fast());
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(server_->requests().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::distill
