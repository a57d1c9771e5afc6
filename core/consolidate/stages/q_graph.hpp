// What the replay stage's q-value updates read of the association graph: every node the graph
// loader makes, with the q-value it starts from, and the targets of its links with their active
// flags. Read under the loader's own rules and queries, so updates and written values are those
// of the full graph, without its texts, word index and codes. Calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::consolidate::stages {

class QGraph {
 public:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using IdMap = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

  // Fails where the graph loader fails (a query or a mistyped column).
  [[nodiscard]] static Result<QGraph> load(const store::CausalStore& store);

  // The node the full graph finds under `id`: the last node loaded with it.
  const uint32_t* find(std::string_view id) const;
  // One q-learning step on the node under `id` toward the best active link target; false when
  // no node has the id.
  bool update_q_value(std::string_view id, float alpha, float gamma);
  // Writes every chunk row's q-value in one transaction, in table order.
  [[nodiscard]] Status persist(const store::CausalStore& store) const;

  size_t node_count() const { return q_values_.size(); }
  // The targets of `node`'s links with their active flags, in no particular order.
  std::vector<std::pair<uint32_t, bool>> links_of(uint32_t node) const {
    std::vector<std::pair<uint32_t, bool>> out;
    for (uint32_t p = row_[node]; p < row_[node + 1]; ++p) out.emplace_back(targets_[p], active_[p]);
    return out;
  }
  float q_value(uint32_t node) const { return q_values_[node]; }

 private:
  IdMap ids_;
  std::vector<float> q_values_;
  // Forward rows: the links of node u are targets_[row_[u] .. row_[u + 1]).
  std::vector<uint32_t> row_;
  std::vector<uint32_t> targets_;
  std::vector<uint8_t> active_;
};

}  // namespace tarnwick::consolidate::stages
