/*
 * Removes repeated strings in one pass, keeping each first occurrence in order. It uses a
 * power-of-two open-addressing table of item indices with linear probing.
 */
#include "core/util/distinct.hpp"

#include <cstdint>
#include <functional>

namespace tarnwick::util {

std::vector<std::string_view> distinct_in_order(const std::vector<std::string_view>& items) {
  // An open-addressing set of indices into `items`, at most half full.
  size_t size = 1;
  while (size < 2 * items.size()) size <<= 1;
  // size is the smallest power of two at least twice the item count: 5 items give 16 slots. The
  // table is then never more than half full, so a probe always reaches an empty slot.
  const size_t mask = size - 1;
  std::vector<uint32_t> slots(size, 0);  // 1 + index into items, 0 = empty
  std::vector<size_t> hashes(items.size());
  const std::hash<std::string_view> hasher;
  std::vector<std::string_view> distinct;
  for (size_t w = 0; w < items.size(); ++w) {
    const size_t h = hasher(items[w]);
    hashes[w] = h;
    size_t at = h & mask;
    bool repeat = false;
    while (slots[at] != 0) {
      const size_t other = slots[at] - 1;
      // Each item's hash is stored, so strings are compared only when the full hashes match.
      if (hashes[other] == h && items[other] == items[w]) {
        repeat = true;
        break;
      }
      at = (at + 1) & mask;
    }
    if (repeat) continue;
    slots[at] = static_cast<uint32_t>(w + 1);
    distinct.push_back(items[w]);
  }
  return distinct;
}

}  // namespace tarnwick::util
