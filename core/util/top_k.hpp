// Keeping the best few of a stream of items without sorting them all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tarnwick::util {

// Offers `item` to `kept`, which holds the best `limit` items offered so far as a heap under
// `better` (the worst kept on top): it joins while there is room, else replaces the worst kept
// when better than it. `std::sort_heap(kept, better)` lists them best first.
template <class T, class Better>
void keep_best(std::vector<T>& kept, T item, size_t limit, const Better& better) {
  if (kept.size() < limit) {
    kept.push_back(std::move(item));
    std::push_heap(kept.begin(), kept.end(), better);
  } else if (!kept.empty() && better(item, kept.front())) {
    std::pop_heap(kept.begin(), kept.end(), better);
    kept.back() = std::move(item);
    std::push_heap(kept.begin(), kept.end(), better);
  }
}

}  // namespace tarnwick::util
