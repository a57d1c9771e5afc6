#include "core/ops/rrf.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace tarnwick::ops {
namespace {

constexpr double kSmoothing = 60.0;

}  // namespace

std::vector<std::pair<std::string, double>> reciprocal_rank_fusion(
    const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::pair<std::string, double>> fused;
  // Views into the caller's lists, which outlive this call; values index `fused`, which keeps the
  // first-appearance order the tie-break needs.
  std::unordered_map<std::string_view, size_t> index;
  for (const auto& list : lists) {
    for (size_t r = 0; r < list.size(); ++r) {
      const double contribution = 1.0 / (static_cast<double>(r) + kSmoothing + 1.0);
      auto [it, inserted] = index.try_emplace(list[r], fused.size());
      if (inserted) {
        fused.emplace_back(list[r], contribution);
      } else {
        fused[it->second].second += contribution;
      }
    }
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return fused;
}

}  // namespace tarnwick::ops
