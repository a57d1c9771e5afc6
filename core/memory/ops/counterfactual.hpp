// The contrastive counterfactual: recorded episodes of two options, their polarity tallies,
// same-context forks between them, a conclusion, and that conclusion logged as a prediction in
// the ledger. Safe from any thread; blocks on the embedding requests it makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/rows.hpp"

namespace tarnwick::memory {

class Memory;

struct EpisodeTally {
  uint64_t positive = 0;
  uint64_t negative = 0;
  uint64_t mixed = 0;
  uint64_t neutral = 0;
  std::vector<std::string> examples;  // the first three episodes

  uint64_t n() const { return positive + negative + mixed + neutral; }
  // positive − negative − 0.5 × mixed.
  double net() const;
};

// The episodes of one option and how they were found ("semantic" or "bm25").
struct OptionEpisodes {
  std::vector<store::EdgeRow> episodes;
  std::string method;
};

// Semantic search (scores of at least 0.5, of the task tag when given) when an embedding comes
// back and keeps a row; BM25 otherwise.
OptionEpisodes retrieve_option_episodes(Memory& memory, std::string_view option,
                                        std::optional<std::string_view> task_tag, size_t limit);

// Stored polarity when present (anything but positive, negative or mixed counts as neutral),
// else the keyword rules over the outcome text.
EpisodeTally tally_episodes(const std::vector<store::EdgeRow>& episodes);

// The conclusion drawn from the two tallies alone.
std::string pooled_verdict(const EpisodeTally& a, const EpisodeTally& b);

// Never fails and never answers with "❌": every failure only thins the evidence.
std::string counterfactual_query(Memory& memory, std::string_view decision,
                                 std::string_view alternative,
                                 std::optional<std::string_view> task_tag = std::nullopt,
                                 std::optional<size_t> limit = std::nullopt);

}  // namespace tarnwick::memory
