#include "cli/commands/distill/record_and_retire.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/store/facts.hpp"
#include "tests/core/distill/distill_fixture.hpp"

namespace tarnwick::cli::commands::distill {
namespace {

using extractor::ItemKind;
using extractor::RawItem;
using ::tarnwick::distill::testing::DistillTest;

RawItem item(ItemKind kind, std::string text, std::optional<std::string> supersedes = {}) {
  RawItem i;
  i.kind = kind;
  i.text = std::move(text);
  i.supersedes = std::move(supersedes);
  return i;
}

class RecordAndRetireTest : public DistillTest {
 protected:
  int64_t fact(const std::string& key, const std::string& value) {
    auto id = store::record_fact(store(), key, value, 0.8, "user", "distill");
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.value_or(0);
  }
  bool live(int64_t id) {
    return scalar("SELECT valid_to IS NULL FROM agent_facts WHERE id = " + std::to_string(id)) ==
           1;
  }
  RecordCounts record(const std::vector<RawItem>& items, bool with_embedder = false) {
    std::optional<embed::EmbedClient> embedder;
    if (with_embedder) embedder.emplace(embed::EmbedConfig{server_->url(), "ek", "em"});
    std::ostringstream err;
    RecordCounts counts = record_and_retire(store(), items, embedder, err);
    err_ = err.str();
    return counts;
  }
  std::string err_;
};

TEST_F(RecordAndRetireTest, RetiresOnlyWhatTheSupersedesTextDescribes) {
  struct Case {
    const char* name;
    std::string old_key;
    std::string old_value;
    ItemKind kind;
    std::string supersedes;
    bool retired;
  };
  const Case cases[] = {
      {"sizes 2 and 2 sharing 1", "fact", "alpha zulu", ItemKind::kFact, "alpha bravo", false},
      {"sizes 4 and 9 sharing 2", "fact", "alpha bravo golf hotel india juliet kilo lima mike",
       ItemKind::kFact, "alpha bravo charlie delta", true},
      {"sizes 5 and 9 sharing 2", "fact", "alpha bravo golf hotel india juliet kilo lima mike",
       ItemKind::kFact, "alpha bravo charlie delta echo", false},
      {"a preference never retires a fact", "fact", "works at acme corp", ItemKind::kPreference,
       "works at acme corp", false},
      {"a preference retires a preference", "preference", "prefers vim editor",
       ItemKind::kPreference, "prefers vim editor", true},
      {"guard phrase in any case", "fact", "Moved on from acme corp", ItemKind::kFact,
       "moved acme corp", false},
      {"guard phrase inside", "fact", "acme corp contract cancelled", ItemKind::kFact,
       "acme corp contract", false},
      {"takeover is no guard", "fact", "acme corp takeover planned", ItemKind::kFact,
       "acme corp takeover planned", true},
      {"a trailing over is no guard", "fact", "acme corp game over", ItemKind::kFact,
       "acme corp game", true},
      {"over between blanks guards", "fact", "acme corp game over soon", ItemKind::kFact,
       "acme corp game", false},
      {"one token triggers no search", "fact", "acme", ItemKind::kFact, "acme", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM agent_facts");
    const int64_t old = fact(c.old_key, c.old_value);
    const RecordCounts counts = record({item(c.kind, "the newer statement", c.supersedes)});
    EXPECT_EQ(counts.facts, 1u);
    EXPECT_EQ(counts.retired, c.retired ? 1u : 0u);
    EXPECT_EQ(live(old), !c.retired);
    EXPECT_EQ(err_, "");
  }
}

TEST_F(RecordAndRetireTest, ARevivedIdenticalFactIsNeverRetiredByItself) {
  const int64_t old = fact("fact", "uses postgres database");
  ASSERT_TRUE(store::invalidate_fact(store(), old).ok());
  const RecordCounts counts = record(
      {item(ItemKind::kFact, "uses postgres database", "uses postgres database")});
  EXPECT_EQ(counts.facts, 1u);
  EXPECT_EQ(counts.retired, 0u);
  EXPECT_TRUE(live(old));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts"), 1);
}

TEST_F(RecordAndRetireTest, EpisodesAndEmbeddings) {
  server_->script(nlohmann::json::array(
      {{{"path", "/embeddings"}, {"embedding", {0.5, 0.25}}},
       {{"path", "/embeddings"}, {"status", 500}}}));
  const RecordCounts counts =
      record({item(ItemKind::kPreference, "likes tea"), item(ItemKind::kFact, "owns a bike"),
              item(ItemKind::kLesson, "pin versions", "old lesson text here")},
             /*with_embedder=*/true);
  EXPECT_EQ(counts.facts, 2u);
  EXPECT_EQ(counts.episodes, 1u);
  EXPECT_EQ(counts.retired, 0u);
  EXPECT_EQ(err_, "");  // the failed embedding is silent
  std::vector<std::string> inputs;
  for (const auto& r : server_->requests()) {
    inputs.push_back(nlohmann::json::parse(r["body"].get<std::string>())["input"]);
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"preference likes tea", "fact owns a bike"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts_embeddings e JOIN agent_facts f ON "
                   "f.id = e.fact_id WHERE f.value = 'likes tea'"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_facts_embeddings"), 1);
  EXPECT_EQ(*text("SELECT embedding_model FROM agent_facts WHERE value = 'likes tea'"), "em");
}

TEST_F(RecordAndRetireTest, AFailedItemCostsOneWarningAndTheRestIsStored) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON agent_facts WHEN NEW.value = 'bad fact' "
       "BEGIN SELECT RAISE(ABORT, 'refused fact'); END");
  exec("CREATE TRIGGER refuse_chunk BEFORE INSERT ON chunks WHEN NEW.text LIKE '%bad lesson' "
       "BEGIN SELECT RAISE(ABORT, 'refused chunk'); END");
  const RecordCounts counts =
      record({item(ItemKind::kFact, "bad fact"), item(ItemKind::kLesson, "bad lesson"),
              item(ItemKind::kFact, "good fact"), item(ItemKind::kEvent, "good event")});
  EXPECT_EQ(counts.facts, 1u);
  EXPECT_EQ(counts.episodes, 1u);
  EXPECT_EQ(err_.rfind("⚠️ record_fact failed (bad fact): ", 0), 0u) << err_;
  EXPECT_NE(err_.find("refused fact\n⚠️ record_distilled failed (bad lesson): "),
            std::string::npos)
      << err_;
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 2);

  const RecordCounts none = record({});
  EXPECT_EQ(none.facts + none.episodes + none.retired, 0u);
}

}  // namespace
}  // namespace tarnwick::cli::commands::distill
