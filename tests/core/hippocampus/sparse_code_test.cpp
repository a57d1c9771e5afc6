#include "core/hippocampus/sparse_code.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "core/patterns/tokenizer.hpp"
#include "core/util/fnv.hpp"

namespace tarnwick::hippocampus {
namespace {

TEST(SparseCode, KnownCodes) {
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"abc", "640a722d76c7e97ee71fa2190541574b"},
      {"the", "ec01f1725e9c516d56f5c9194461d57c"},  // stop words only: the lower-cased text
      {"hello world", "00522a35212055260410d84600088803"},
      {"", "07c8fc07b4919900cbf29ce484222325"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sparse_code_text(sparse_code(c.text)), c.code);
  }
  // The empty token: the low half is the bare offset basis.
  EXPECT_EQ(sparse_code("").lo, util::kFnvOffsetBasis);
}

TEST(SparseCode, FallbackLowerCasesTheWholeText) {
  EXPECT_EQ(sparse_code("THE"), sparse_code("the"));
  EXPECT_EQ(sparse_code("It is A!"), sparse_code("it is a!"));
  EXPECT_NE(sparse_code("it is a"), sparse_code("it is a!"));  // punctuation stays in the token
}

TEST(SparseCode, EqualTokensGiveEqualCodes) {
  EXPECT_EQ(sparse_code("The Cat."), sparse_code("cat"));
  // A repeated token votes twice, but with a single distinct token that changes no sign.
  EXPECT_EQ(sparse_code("cat cat"), sparse_code("cat"));
  EXPECT_NE(sparse_code("cat dog"), sparse_code("dog"));
}

TEST(SparseCode, TextFormRoundTripsAndRejectsFaults) {
  const SparseCode code = sparse_code("some decision text");
  EXPECT_EQ(parse_sparse_code(sparse_code_text(code)), code);

  struct Case {
    const char* text;
    std::optional<SparseCode> code;
  };
  const Case cases[] = {
      {"1", SparseCode{0, 1}},
      {"+ff", SparseCode{0, 255}},
      {"ABCdef", SparseCode{0, 0xabcdef}},
      {"10000000000000000", SparseCode{1, 0}},  // 17 digits reach the high half
      {"ffffffffffffffffffffffffffffffff", SparseCode{~0ULL, ~0ULL}},
      {"0000ffffffffffffffffffffffffffffffff", SparseCode{~0ULL, ~0ULL}},  // leading zeros
      {"100000000000000000000000000000000", std::nullopt},                  // 33 digits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {"0x1f", std::nullopt},
      {" 1f", std::nullopt},
      {"1g", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_sparse_code(c.text), c.code);
  }
}

TEST(SparseCode, HammingDistanceAndNearDuplicates) {
  const SparseCode a{0xF0, 0x1};
  EXPECT_EQ(hamming_distance(a, a), 0);
  EXPECT_EQ(hamming_distance(a, SparseCode{0xF1, 0x0}), 2);  // one bit in each half
  EXPECT_TRUE(is_near_duplicate(a, SparseCode{0xF1, 0x0}));
  EXPECT_FALSE(is_near_duplicate(a, SparseCode{0xF1, 0x2}));
  EXPECT_EQ(hamming_distance(SparseCode{0, 0}, SparseCode{~0ULL, ~0ULL}), 128);
}

// The code as its definition states it: each token votes +1 or -1 on every bit of its two hashes.
SparseCode voted_code(std::string_view text) {
  std::vector<std::string> tokens = tokenizer::tokenize(text, false);
  if (tokens.empty()) return sparse_code(text);
  std::array<int64_t, 64> low{};
  std::array<int64_t, 64> high{};
  for (const auto& tok : tokens) {
    const uint64_t first = util::fnv1a64(tok);
    const uint64_t second = util::fnv1a64_update(first, "#2");
    for (int b = 0; b < 64; ++b) {
      low[b] += ((first >> b) & 1U) ? 1 : -1;
      high[b] += ((second >> b) & 1U) ? 1 : -1;
    }
  }
  SparseCode code;
  for (int b = 0; b < 64; ++b) {
    if (low[b] > 0) code.lo |= uint64_t{1} << b;
    if (high[b] > 0) code.hi |= uint64_t{1} << b;
  }
  return code;
}

TEST(SparseCode, LongTextsVoteAsShortOnes) {
  // Lengths around the points where the counting empties its narrow counters, with few
  // distinct words (many tied votes) and with many; the same word repeated throughout keeps
  // every count at the extremes.
  std::mt19937_64 rng(7);
  for (size_t words : {1, 2, 254, 255, 256, 509, 510, 511, 766, 3000}) {
    for (size_t vocabulary : {2, 5, 5000}) {
      std::string text;
      for (size_t i = 0; i < words; ++i) {
        text += 'w';
        text += std::to_string(rng() % vocabulary);
        text += ' ';
      }
      SCOPED_TRACE(testing::Message() << words << " words of " << vocabulary);
      EXPECT_EQ(sparse_code(text), voted_code(text));
    }
    std::string same;
    for (size_t i = 0; i < words; ++i) same += "alpha ";
    EXPECT_EQ(sparse_code(same), sparse_code("alpha"));
  }
}

}  // namespace
}  // namespace tarnwick::hippocampus
