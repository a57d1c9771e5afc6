// The "contradicted elsewhere" test of the salience stage: an edge is contradicted when an alike
// decision elsewhere had the opposite fate. Calling thread only.
#pragma once

#include <string_view>
#include <vector>

namespace tarnwick::consolidate::stages {

// flags[i]: some other edge j has negative[j] != negative[i], shares with i at least one token
// that occurs at most max(n / 1000, 100) times over all decisions (n = decisions.size()), and
// has a token-set similarity of at least `threshold` with i. Tokens as the tokenizer gives them.
std::vector<bool> contradiction_flags(const std::vector<std::string_view>& decisions,
                                      const std::vector<bool>& negative, double threshold);

}  // namespace tarnwick::consolidate::stages
