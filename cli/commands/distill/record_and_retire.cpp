/*
 * Stores each extracted item by the key core::fact_key gives its kind: items with no key become
 * distilled memories, the others facts. A new fact whose item names what it supersedes starts a
 * retirement pass. That pass runs a BM25 search for the superseded text in the fact scope, keeps
 * hits with the same key that are not the new fact, carry no guard phrase and share enough tokens,
 * and invalidates each one. Last, the key and text of the fact are embedded and stored when a
 * client is given.
 */
#include "cli/commands/distill/record_and_retire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/distill/record.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/store/distilled.hpp"
#include "core/store/fact_embeddings.hpp"
#include "core/store/facts.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::distill {
namespace {

// An older fact whose value says it is already over is never retired by a newer item.
constexpr std::array<std::string_view, 10> kGuardPhrases = {
    "no longer", "not anymore", "removed",  "deleted", "cancelled",
    "canceled",  "completed",   "moved on", " over ",  "instead of",
};

// The search returns at most this many hits, so a matching fact ranked lower is never considered
// for retirement.
constexpr size_t kRetireCandidates = 10;
constexpr size_t kMinSharedTokens = 2;
constexpr double kMinOverlap = 0.5;

using TokenSet = std::unordered_set<std::string>;

TokenSet token_set(std::string_view text) {
  auto tokens = tokenizer::tokenize(text, false);
  return TokenSet(std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
}

// The match is on lowercased substrings; " over " needs a space on each side, so "overdue" never
// matches, and neither does "over" at the very start or end of the value.
bool guarded(std::string_view value) {
  const std::string lower = unicode::to_lower(value);
  return std::any_of(kGuardPhrases.begin(), kGuardPhrases.end(), [&](std::string_view phrase) {
    return lower.find(phrase) != std::string::npos;
  });
}

// Overlap is measured against the smaller set: {a,b,c,d} against {a,b,e} share 2, which meets the
// minimum, and 2/3 ≈ 0.67 ≥ 0.5, so they overlap. A single shared token never suffices, and an
// empty set returns false before any division.
bool overlaps_enough(const TokenSet& a, const TokenSet& b) {
  const TokenSet& small = a.size() <= b.size() ? a : b;
  const TokenSet& large = a.size() <= b.size() ? b : a;
  size_t shared = 0;
  for (const auto& t : small) shared += large.count(t);
  if (shared < kMinSharedTokens) return false;
  return static_cast<double>(shared) / static_cast<double>(small.size()) >= kMinOverlap;
}

// Closes the live facts of the same key that `supersedes` describes; the count, or nothing when
// the search or a retirement fails (what was closed before stays closed).
std::optional<uint64_t> retire_outdated(const store::CausalStore& store, std::string_view key,
                                        int64_t new_fact, std::string_view supersedes) {
  const TokenSet wanted = token_set(supersedes);
  // A superseded text with fewer than two distinct tokens can never pass overlaps_enough, so the
  // search is skipped and nothing is retired.
  if (wanted.size() < kMinSharedTokens) return 0;
  auto hits = store::search_facts_bm25(store, supersedes, ::tarnwick::distill::kFactScope,
                                       kRetireCandidates);
  if (!hits.ok()) return std::nullopt;
  uint64_t retired = 0;
  for (const auto& hit : *hits) {
    // The fact just recorded can be found by its own search, so it is skipped by id.
    if (hit.key != key || hit.id == new_fact || guarded(hit.value)) continue;
    if (!overlaps_enough(wanted, token_set(hit.value))) continue;
    auto changed = store::invalidate_fact(store, hit.id);
    if (!changed.ok()) return std::nullopt;
    // Only invalidations that report a change are counted.
    if (*changed) ++retired;
  }
  return retired;
}

void embed_fact(const store::CausalStore& store, const embed::EmbedClient& embedder,
                std::string_view key, int64_t fact_id, std::string_view text) {
  std::string label(key);
  // Underscores in the key become spaces, so key "a_b" with text "x" is embedded as "a b x".
  std::replace(label.begin(), label.end(), '_', ' ');
  auto vector = embed::request_embedding(embedder, fmt::format("{} {}", label, text));
  // A failed embedding request and the result of the upsert are both dropped without a message.
  if (!vector.ok()) return;
  (void)store::upsert_fact_embedding(store, fact_id, embedder.config().model, *vector);
}

}  // namespace

RecordCounts record_and_retire(const store::CausalStore& store,
                               const std::vector<extractor::RawItem>& items,
                               const std::optional<embed::EmbedClient>& embedder,
                               std::ostream& err) {
  namespace core = ::tarnwick::distill;
  RecordCounts counts;
  for (const auto& item : items) {
    const std::string_view key = core::fact_key(item.kind);
    // An item with no fact key takes the distilled-memory path, and episodes counts only
    // successful writes.
    if (key.empty()) {
      auto written = store::record_distilled(store, item);
      if (written.ok()) {
        ++counts.episodes;
      } else {
        err << fmt::format("⚠️ record_distilled failed ({}): {}\n",
                           terminal_text::visible(item.text),
                           terminal_text::visible(written.error().to_string()));
      }
      continue;
    }
    auto fact_id = store::record_fact(store, key, item.text, core::kFactConfidence,
                                      core::kFactScope, core::kFactSource);
    if (!fact_id.ok()) {
      err << fmt::format("⚠️ record_fact failed ({}): {}\n", terminal_text::visible(item.text),
                         terminal_text::visible(fact_id.error().to_string()));
      continue;
    }
    // The fact is counted as soon as it is stored; later failures in retirement or embedding do
    // not take it back.
    ++counts.facts;
    if (item.supersedes) {
      // A failed pass adds nothing, though facts closed before the failure stay closed and go
      // uncounted.
      if (auto retired = retire_outdated(store, key, *fact_id, *item.supersedes)) {
        counts.retired += *retired;
      }
    }
    if (embedder) embed_fact(store, *embedder, key, *fact_id, item.text);
  }
  return counts;
}

}  // namespace tarnwick::cli::commands::distill
