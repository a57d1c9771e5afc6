#include "core/consolidate/stages/contradictions.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/patterns/tokenizer.hpp"

namespace tarnwick::consolidate::stages {

std::vector<bool> contradiction_flags(const std::vector<std::string_view>& decisions,
                                      const std::vector<bool>& negative, double threshold) {
  const size_t n = decisions.size();
  std::unordered_map<std::string, uint32_t> interned;
  // Distinct sorted token ids of every edge, one after the other.
  std::vector<uint32_t> tok_off(n + 1, 0);
  std::vector<uint32_t> tok_arena;
  std::vector<uint32_t> occurrences;  // per token, repeats within a decision included
  std::vector<uint32_t> distinct;
  for (size_t i = 0; i < n; ++i) {
    distinct.clear();
    for (const std::string& t : tokenizer::tokenize(decisions[i], false)) {
      const uint32_t id =
          interned.try_emplace(t, static_cast<uint32_t>(interned.size())).first->second;
      if (id >= occurrences.size()) occurrences.resize(id + 1, 0);
      ++occurrences[id];
      distinct.push_back(id);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    tok_arena.insert(tok_arena.end(), distinct.begin(), distinct.end());
    tok_off[i + 1] = static_cast<uint32_t>(tok_arena.size());
  }
  interned.clear();
  const size_t cap = std::max<size_t>(n / 1000, 100);
  // Only pairs of opposite fate can flag anything, so each token keeps its edges split by fate
  // (ascending, once per edge) and an edge walks only the other side's lists: about half the
  // pairs a single list per token would bring together. Tokens over the cut-off get no lists.
  std::vector<std::vector<uint32_t>> by_fate[2];
  by_fate[0].resize(occurrences.size());
  by_fate[1].resize(occurrences.size());
  // Tokens too common to bring edges together still count toward a pair's similarity; how many
  // each edge has bounds what a pair can share beyond the tokens counted below.
  std::vector<uint32_t> common_tokens(n, 0);
  for (size_t k = 0; k < n; ++k) {
    auto& lists = by_fate[negative[k] ? 1 : 0];
    for (uint32_t x = tok_off[k]; x < tok_off[k + 1]; ++x) {
      const uint32_t t = tok_arena[x];
      if (occurrences[t] > cap) {
        ++common_tokens[k];
      } else {
        lists[t].push_back(static_cast<uint32_t>(k));
      }
    }
  }
  std::vector<bool> flagged(n, false);
  // shared[j]: distinct short-list tokens i and j have in common; touched: the j with shared > 0.
  std::vector<uint32_t> shared(n, 0);
  std::vector<uint32_t> touched;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t* a = tok_arena.data() + tok_off[i];
    const size_t na = tok_off[i + 1] - tok_off[i];
    const auto& opposite = by_fate[negative[i] ? 0 : 1];
    touched.clear();
    for (size_t k = 0; k < na; ++k) {
      if (occurrences[a[k]] > cap) continue;
      const auto& list = opposite[a[k]];
      for (auto it = std::upper_bound(list.begin(), list.end(), static_cast<uint32_t>(i));
           it != list.end(); ++it) {
        if (shared[*it]++ == 0) touched.push_back(*it);
      }
    }
    // The pairs are settled in a random walk over the edges: fetch ahead what they read.
    constexpr size_t kAhead = 8;
    for (size_t q = 0; q < touched.size(); ++q) {
      if (q + kAhead < touched.size()) {
        __builtin_prefetch(&tok_off[touched[q + kAhead]]);
        __builtin_prefetch(&common_tokens[touched[q + kAhead]]);
      }
      if (q + kAhead / 2 < touched.size()) {
        __builtin_prefetch(tok_arena.data() + tok_off[touched[q + kAhead / 2]]);
      }
      const uint32_t j = touched[q];
      const uint32_t short_common = shared[j];
      shared[j] = 0;
      if (flagged[i] && flagged[j]) continue;
      const size_t nb = tok_off[j + 1] - tok_off[j];
      const size_t bound = short_common + std::min(common_tokens[i], common_tokens[j]);
      if (na + nb > bound &&
          static_cast<double>(bound) / static_cast<double>(na + nb - bound) < threshold) {
        continue;
      }
      const uint32_t* b = tok_arena.data() + tok_off[j];
      size_t common = 0;
      for (size_t x = 0, y = 0; x < na && y < nb;) {
        if (a[x] < b[y]) {
          ++x;
        } else if (b[y] < a[x]) {
          ++y;
        } else {
          ++common;
          ++x;
          ++y;
        }
      }
      const size_t either = na + nb - common;
      const double s =
          either == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(either);
      if (s >= threshold) {
        flagged[i] = true;
        flagged[j] = true;
      }
    }
  }
  return flagged;
}

}  // namespace tarnwick::consolidate::stages
