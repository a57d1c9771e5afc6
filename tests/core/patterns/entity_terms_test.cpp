/*
 * Table-driven checks of two tokenizer functions: entity_terms, which returns lower-cased
 * capitalised words that do not open a sentence, in text order with repeats kept, and
 * token_similarity, the Jaccard ratio of two texts' token sets. Each case runs under SCOPED_TRACE
 * so a failure names its input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/patterns/tokenizer.hpp"

namespace tarnwick::tokenizer {
namespace {

// The cases pin down the edge rules: weekday and month names, one-letter words and words with
// non-ASCII letters yield nothing; a lower-case 's is dropped once; a leading digit is cut off;
// and a stray 0xFF byte splits a word in two.
TEST(EntityTerms, CapitalisedWordsThatDoNotOpenASentence) {
  struct Case {
    const char* text;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"Yesterday I met Alice in Paris.", {"alice", "paris"}},
      {"We moved to Postgres. Postgres is faster.", {"postgres"}},
      {"I asked Bob's team about Kubernetes today", {"bob", "kubernetes"}},
      {"Deploy to AWS on Monday", {"aws"}},
      {"ALICE'S notes", {}},
      {"see ALICE'S notes", {"alice's"}},
      {"", {}},
      {"all lower case words here", {}},
      {"Note: Redis", {"redis"}},
      {"use Kafka, Redis; Nginx", {"kafka", "redis", "nginx"}},
      {"we use\nRedis", {"redis"}},           // a line break alone opens no sentence
      {"we use Redis.\nKafka too", {"redis"}},
      {"Wow! Kafka? Redis", {}},
      {"  \t Kafka", {}},                      // only whitespace before it
      {"then X and I", {}},                     // too short
      {"(Alice)", {"alice"}},
      {"we run Redis7", {"redis7"}},
      {"use 3Dmodel", {"dmodel"}},
      {"in Zürich", {}},
      {"he said \u201CHello Bob\u201D", {"bob"}},
      {"he said \"Hello Bob\" Carol", {"bob"}},  // Carol follows a closing quote
      {"he said \u201DCarol", {}},
      {"call Bob and Bob", {"bob", "bob"}},
      {"meet on Friday with May and Tom", {"tom"}},
      {"ask O'Brien about Tom's car", {"o'brien", "tom"}},
      {"see Bob's's", {"bob's"}},  // only one 's is removed
      {"see X's", {}},
      {"the Node\xFF" "Js", {"node", "js"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(entity_terms(c.text), c.terms);
  }
}

TEST(TokenSimilarity, JaccardOfTokenSets) {
  struct Case {
    const char* a;
    const char* b;
    float similarity;
  };
  // Stop words and punctuation vanish before the sets are compared. Two empty sets count as
  // identical (1.0), while one empty set gives 0.0. Example: {alpha, beta} and {beta, gamma} share
  // one of three tokens, so 1/3.
  const Case cases[] = {
      {"it is a!", "the, and...", 1.0F},  // both sets empty
      {"", "", 1.0F},
      {"", "cat", 0.0F},
      {"the Cat sat", "sat, cat!", 1.0F},
      {"go go stop", "go stop", 1.0F},
      {"数据库", "数据", 0.5F},
      {"alpha beta", "beta gamma", 1.0F / 3.0F},
      {"fooBar", "foo bar", 0.0F},  // camelCase parts are not split here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_FLOAT_EQ(token_similarity(c.a, c.b), c.similarity);
    // Each pair is also checked the other way round, so the measure must be symmetric.
    EXPECT_FLOAT_EQ(token_similarity(c.b, c.a), c.similarity);
  }
}

}  // namespace
}  // namespace tarnwick::tokenizer
