/*
 * Defines the shared helpers for the memory operations: the exact three-word scope check and its
 * refusal text, the per-item token cost of a detail level, the truncation line and the
 * change-counter bump.
 */
#include "core/memory/ops/common.hpp"

#include <fmt/format.h>

#include "core/memory/memory.hpp"

namespace tarnwick::memory {

bool is_valid_scope(std::string_view scope) {
  return scope == "user" || scope == "session" || scope == "agent";
}

std::string invalid_scope_answer(std::string_view scope) {
  return fmt::format("❌ Invalid scope '{}' — use one of: user, session, agent", scope);
}

size_t detail_cost(std::string_view level) {
  if (level == "l0") return 25;
  if (level == "l1") return 60;
  return 100;
}

std::string truncated_line(size_t count) {
  return fmt::format("… {} more result(s) truncated (token budget)\n", count);
}

void count_change(Memory& memory) { memory.changes_since_build.fetch_add(1); }

}  // namespace tarnwick::memory
