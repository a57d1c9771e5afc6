/*
 * Checks contradiction_flags against a brute-force reference on random and hand-built decision
 * lists. The reference tokenizes each decision and counts every token over all decisions. It then
 * flags both members of any pair with opposite negative flags whose token sets reach the threshold
 * in Jaccard similarity, provided one shared token occurs no more than max(n / 1000, 100) times.
 * Matching it across seeds and thresholds ties the fast version to this definition.
 */
#include "core/consolidate/stages/contradictions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/patterns/tokenizer.hpp"

namespace tarnwick::consolidate::stages {
namespace {

// Every pair looked at: the flags by their definition.
std::vector<bool> every_pair(const std::vector<std::string_view>& decisions,
                             const std::vector<bool>& negative, double threshold) {
  const size_t n = decisions.size();
  std::map<std::string, size_t> occurrences;
  std::vector<std::vector<std::string>> sets(n);
  for (size_t i = 0; i < n; ++i) {
    sets[i] = tokenizer::tokenize(decisions[i], false);
    // Counts are taken before duplicates are removed, so a word repeated inside one decision
    // counts each time.
    for (const std::string& t : sets[i]) ++occurrences[t];
    std::sort(sets[i].begin(), sets[i].end());
    sets[i].erase(std::unique(sets[i].begin(), sets[i].end()), sets[i].end());
  }
  // Below 100000 decisions the cut-off stays at 100; at 250000 it becomes 250.
  const size_t cap = std::max<size_t>(n / 1000, 100);
  std::vector<bool> flagged(n, false);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (negative[i] == negative[j]) continue;
      std::vector<std::string> common;
      std::set_intersection(sets[i].begin(), sets[i].end(), sets[j].begin(), sets[j].end(),
                            std::back_inserter(common));
      // An empty intersection also lands here, so even threshold 0.0 never flags a pair with no
      // shared token.
      if (std::none_of(common.begin(), common.end(),
                       [&](const std::string& t) { return occurrences[t] <= cap; })) {
        continue;
      }
      // The union size comes by inclusion-exclusion on the deduplicated sets: for {a,b,c} and
      // {a,b,d} it is 4, so s = 2 / 4 = 0.5. It is never zero here, since common is non-empty.
      const size_t either = sets[i].size() + sets[j].size() - common.size();
      const double s = static_cast<double>(common.size()) / static_cast<double>(either);
      if (s >= threshold) flagged[i] = flagged[j] = true;
    }
  }
  return flagged;
}

TEST(ContradictionFlags, MatchesEveryPairOnRandomDecisions) {
  // A few words common enough to pass the cut-off, a long tail of rare ones, repeats within a
  // text, exact copies of earlier texts and mixed case.
  static const char* const kHot[] = {"deploy", "service", "config", "Latency"};
  for (uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    std::mt19937_64 rng(seed);
    // Between 400 and 1099 decisions keeps the cut-off at 100. The rare-word pool of 20 + 15 ×
    // seed words widens with the seed, which changes how often rare words are shared.
    const size_t n = 400 + rng() % 700;
    std::vector<std::string> texts;
    std::vector<bool> negative;
    for (size_t i = 0; i < n; ++i) {
      // About one text in ten copies an earlier one, giving pairs of similarity 1.0.
      if (i > 0 && rng() % 10 == 0) {
        texts.push_back(texts[rng() % i]);
      } else {
        std::string s;
        const size_t words = 1 + rng() % 7;
        for (size_t w = 0; w < words; ++w) {
          if (w) s += rng() % 3 ? " " : ", ";
          if (rng() % 4 == 0) {
            s += kHot[rng() % 4];
          } else {
            s += "w" + std::to_string(rng() % (20 + seed * 15));
          }
        }
        texts.push_back(std::move(s));
      }
      negative.push_back(rng() % 3 == 0);
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    for (double threshold : {0.0, 0.3, 0.5, 0.65, 0.8, 1.0}) {
      EXPECT_EQ(contradiction_flags(views, negative, threshold),
                every_pair(views, negative, threshold))
          << "seed " << seed << ", threshold " << threshold;
    }
  }
}

TEST(ContradictionFlags, OnlyTokensUnderTheCutOffBringEdgesTogether) {
  // Two identical decisions of opposite fate share only "hot"; fillers of one fate push its
  // count to the cut-off (100 of at most 1000 edges) and then one past it.
  for (const auto& [fillers, expected] : {std::pair{98, true}, std::pair{99, false}}) {
    std::vector<std::string> texts = {"hot", "hot"};
    std::vector<bool> negative = {true, false};
    for (int k = 0; k < fillers; ++k) {
      texts.push_back("hot filler" + std::to_string(k) + " extra more");
      negative.push_back(false);
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    const std::vector<bool> flags = contradiction_flags(views, negative, 0.65);
    EXPECT_EQ(flags[0], expected) << fillers;
    EXPECT_EQ(flags[1], expected) << fillers;
    // A filler shares only hot with the first text, out of at least four tokens, so it reaches at
    // most 0.25, below 0.65. It has the same fate as the second text.
    EXPECT_FALSE(flags[2]);
  }
}

}  // namespace
}  // namespace tarnwick::consolidate::stages
