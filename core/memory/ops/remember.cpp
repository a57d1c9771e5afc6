/*
 * Turns pasted conversation text into stored memory. remember hands its work to remember_text
 * through answer_or. remember_text splits the text into turns and stops early on empty input.
 * Without a resolved LLM config, it stores the first 500 characters as one low-confidence raw
 * edge. With a config, it blocks on the extraction for the session day. Each causal item becomes
 * an edge whose confidence depends on its relation. Every other item becomes a fact keyed by its
 * kind label, and falls back to a "no_effect" episode edge when the fact write fails. The counts
 * include only writes that succeeded, while the summary lists every extracted item.
 */
#include "core/memory/ops/remember.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/extractor/take_chars.hpp"
#include "core/llm/resolve.hpp"
#include "core/memory/blocking.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/common.hpp"
#include "core/store/decisions.hpp"
#include "core/store/facts.hpp"
#include "core/util/clock.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::memory {
namespace {

// Both limits count characters through take_chars, not bytes.
constexpr size_t kRawChars = 500;
constexpr size_t kSummaryChars = 80;
constexpr std::string_view kTaskTag = "remember";

// Maps enabled to 0.6, prevented to 0.8 and co-occurrence to 0.5; caused, and any value outside
// the switch, falls through to 0.7.
double relation_confidence(distill::CausalRelation r) {
  switch (r) {
    case distill::CausalRelation::kEnabled:
      return 0.6;
    case distill::CausalRelation::kPrevented:
      return 0.8;
    case distill::CausalRelation::kCoOccurrence:
      return 0.5;
    case distill::CausalRelation::kCaused:
      break;
  }
  return 0.7;
}

// Collapses the store result to a bool, so a failed edge write only lowers a count and never fails
// the call. Every edge gets the "remember" tag and the current time.
bool write_edge(const store::CausalStore& store, std::string_view decision,
                std::string_view outcome, std::string_view relation, double confidence,
                std::string_view discovered_by) {
  return store::record_decision_full(store, decision, outcome, relation, confidence, kTaskTag,
                                     discovered_by, clock::now_unix(), std::nullopt, std::nullopt,
                                     std::nullopt)
      .ok();
}

std::string remember_text(Memory& memory, std::string_view messages,
                          std::optional<std::string_view> date) {
  const std::vector<distill::Turn> turns = split_turns(messages);
  // Checked before the config lookup, so blank text never produces a raw edge.
  if (turns.empty()) return "❌ No messages to remember. Paste conversation text.";

  const auto config = llm::resolve_llm_config();
  if (!config) {
    // The raw fallback edge has relation "caused", confidence 0.3 and discovered_by "temporal".
    auto raw = store::record_decision_full(memory.store, extractor::take_chars(messages, kRawChars),
                                           "remember (no LLM available, stored raw)", "caused", 0.3,
                                           kTaskTag, "temporal", clock::now_unix(), std::nullopt,
                                           std::nullopt, std::nullopt);
    if (!raw.ok()) return "❌ Failed: " + raw.error().message();
    return "✅ Stored raw (no LLM for extraction). Set TARNWICK_LLM_API for auto-extraction.";
  }

  const std::string day = session_day(date);
  auto items = block_on([&] { return distill::extract_items(*config, day, turns); });
  if (!items.ok()) return "❌ Extraction failed: " + items.error().message();
  if (items->empty()) return "ℹ️ Nothing worth remembering in this conversation.";

  size_t facts = 0;
  size_t edges = 0;
  size_t episodes = 0;
  std::vector<std::string> summary;
  for (const distill::RawItem& item : *items) {
    const std::string_view label = distill::item_kind_label(item.kind);
    summary.push_back(
        fmt::format("  [{}] {}", label, extractor::take_chars(item.text, kSummaryChars)));
    if (item.kind != distill::ItemKind::kCausal) {
      // The kind label is the key, with scope "user", confidence 0.8 and source "remember". Other
      // values under the same key are not retired.
      if (store::record_fact(memory.store, label, item.text, 0.8, "user", "remember").ok()) {
        ++facts;
      } else if (write_edge(memory.store, item.text, "(observed)", "no_effect", 0.3,
                            "llm_inferred")) {
        // Only an episode that was actually written is counted as one.
        ++episodes;
      }
      continue;
    }
    // A causal item with no relation is stored as caused, and one with no decision uses the text
    // "decision".
    const auto relation = item.causal_relation.value_or(distill::CausalRelation::kCaused);
    if (write_edge(memory.store, item.decision.value_or("decision"), item.text,
                   extractor::causal_relation_text(relation), relation_confidence(relation),
                   "llm_inferred")) {
      ++edges;
    }
  }
  // Called once per extraction, even when every write failed.
  count_change(memory);
  return fmt::format("✅ Extracted {} memories: {} facts, {} causal edges, {} episodes\n{}",
                     items->size(), facts, edges, episodes, fmt::join(summary, "\n"));
}

}  // namespace

std::vector<distill::Turn> split_turns(std::string_view messages) {
  std::vector<distill::Turn> turns;
  size_t start = 0;
  // The `<=` makes the loop read a final line that has no trailing newline. Setting start to end +
  // 1 past the end stops it, and input ending in '\n' adds only a blank line, which is skipped.
  while (start <= messages.size()) {
    size_t end = messages.find('\n', start);
    if (end == std::string_view::npos) end = messages.size();
    std::string_view line = messages.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (unicode::trim(line).empty()) continue;
    // Only the first colon splits, so "note: meet at 10:30" gives speaker "note" and text "meet at
    // 10:30". ": hi" gives an empty speaker.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      turns.emplace_back("user", std::string(unicode::trim(line)));
    } else {
      turns.emplace_back(std::string(unicode::trim(line.substr(0, colon))),
                         std::string(unicode::trim(line.substr(colon + 1))));
    }
  }
  return turns;
}

std::string session_day(std::optional<std::string_view> date) {
  // Counts characters, not bytes, so multibyte text is never cut inside a character.
  if (!date || unicode::char_count(*date) < 10) return std::string();
  return std::string(unicode::take_chars(*date, 10));
}

std::string remember(Memory& memory, std::string_view messages,
                     std::optional<std::string_view> date) {
  return answer_or("❌ Failed: ", [&] { return remember_text(memory, messages, date); });
}

}  // namespace tarnwick::memory
