// The graph-backed recall of a Memory: seeds from the query, spreading activation, co-activation
// queueing and the rendered answer. Safe from any thread; serialised by the graph mutex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/hippocampus/spread.hpp"

namespace tarnwick::memory {
class Memory;
}

namespace tarnwick::hippocampus {

// Runs the bypass-write probe and the staleness rule, then answers under the graph mutex. No
// answer when no graph is built, the graph is empty, or nothing is activated; never fails.
std::optional<std::string> associative_recall(memory::Memory& memory, std::string_view query,
                                              const std::optional<std::string>& task_tag,
                                              Direction direction, size_t limit,
                                              std::string_view level, size_t max_tokens,
                                              bool explain);

}  // namespace tarnwick::hippocampus
