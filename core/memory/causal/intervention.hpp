// The parts of the intervention answer that depend only on chains: outcome of a chain, its
// verdict, tallies and the stratified summary. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/chains.hpp"

namespace tarnwick::memory {

// "positive", "negative", "mixed" or "neutral": the last hop's stored polarity, else the keyword
// classifier on its effect text.
std::string_view chain_outcome(const store::Chain& chain);
// The verdict label of one shown chain.
std::string chain_verdict(const store::Chain& chain);

struct ChainOutcome {
  std::optional<std::string> task_tag;  // of the chain's first edge
  std::string_view outcome;
};

// The "Stratified by task_tag" block. The focus stratum is `given_tag`, or else the most frequent
// tag (ties: the one that first occurs latest); untagged chains count only as other strata.
std::string stratified_summary(const std::vector<ChainOutcome>& outcomes,
                               std::optional<std::string_view> given_tag);

}  // namespace tarnwick::memory
