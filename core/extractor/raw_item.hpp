// One memory item distilled from a conversation, already checked and typed by the extractor.
// Plain values; copied freely.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::extractor {

enum class ItemKind { kFact, kPreference, kLesson, kEvent, kCausal };

// The relations a causal item may carry (the edge relations without no_effect).
enum class CausalRelation { kCaused, kEnabled, kPrevented, kCoOccurrence };

// The relation's text as the causal_edges table stores it.
constexpr std::string_view causal_relation_text(CausalRelation r) {
  switch (r) {
    case CausalRelation::kEnabled:
      return "enabled";
    case CausalRelation::kPrevented:
      return "prevented";
    case CausalRelation::kCoOccurrence:
      return "co_occurrence";
    case CausalRelation::kCaused:
      break;
  }
  return "caused";
}

struct RawItem {
  std::string text;  // the statement; for a causal item its outcome
  ItemKind kind = ItemKind::kFact;
  std::optional<std::string> date;      // meant as "%Y-%m-%d"
  std::optional<std::string> decision;  // the decision of a causal item
  std::optional<CausalRelation> causal_relation;
  std::optional<std::string> supersedes;  // what the item replaces
};

}  // namespace tarnwick::extractor
