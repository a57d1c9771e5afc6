/*
 * Computes the Jaccard index of two texts: each text is tokenized without the camelCase split,
 * sorted and deduplicated, then one merge pass counts the common tokens.
 */
#include <algorithm>

#include "core/patterns/tokenizer.hpp"

namespace tarnwick::tokenizer {
namespace {

std::vector<std::string> token_set(std::string_view text) {
  std::vector<std::string> tokens = tokenize(text, false);
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

}  // namespace

float token_similarity(std::string_view a, std::string_view b) {
  const std::vector<std::string> set_a = token_set(a);
  const std::vector<std::string> set_b = token_set(b);
  // If only one text is empty, total is the other's size and the result is 0.
  if (set_a.empty() && set_b.empty()) return 1.0F;
  size_t common = 0;
  for (auto ia = set_a.begin(), ib = set_b.begin(); ia != set_a.end() && ib != set_b.end();) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++common;
      ++ia;
      ++ib;
    }
  }
  // {a,b,c} against {b,c,d} gives common 2 and total 4, so 0.5.
  const size_t total = set_a.size() + set_b.size() - common;
  return static_cast<float>(common) / static_cast<float>(total);
}

}  // namespace tarnwick::tokenizer
