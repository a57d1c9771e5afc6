/*
 * Turns the multi-hop cause chains the store finds for an outcome description into a numbered text
 * report. trace_cause_chain fills in defaults, clamps depth and confidence, and queries the
 * chains. render then prints at most `limit` of them, each as its hop blocks from
 * append_hop_lines. Query failures and std::exception become a one-line error text.
 */
#include "core/memory/causal/trace_cause_chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "core/memory/causal.hpp"
#include "core/util/numfmt.hpp"

namespace tarnwick::memory {

namespace {

constexpr uint64_t kDefaultDepth = 3;
constexpr double kDefaultMinConfidence = 0.5;
constexpr uint64_t kDefaultLimit = 5;

// The header reports the total found even when fewer are shown. For example, 8 chains with limit 5
// print "Found 8" and chains 1 to 5 in the store's order.
std::string render(const std::vector<store::Chain>& chains, uint64_t depth, double floor,
                   uint64_t limit) {
  if (chains.empty()) {
    return "📭 No multi-hop causal chains found. Try widening max_depth or lowering "
           "min_confidence.";
  }
  const size_t shown = static_cast<size_t>(std::min<uint64_t>(limit, chains.size()));
  std::string out =
      fmt::format("Found {} causal chain(s) (showing {}, max_depth={}, min_conf={}):\n\n",
                  chains.size(), shown, depth, numfmt::shortest(floor));
  for (size_t i = 0; i < shown; ++i) {
    const auto& chain = chains[i];
    // A chain's headline confidence is read from its last hop's chain_confidence.
    out += fmt::format("Chain {} (chain confidence: {}%):\n", i + 1,
                       numfmt::percent(chain.back().chain_confidence));
    append_hop_lines(out, chain);
    out += "\n";
  }
  return out;
}

}  // namespace

void append_hop_lines(std::string& out, const store::Chain& chain) {
  for (const auto& hop : chain) {
    out += fmt::format("  hop {}: \"{}\"\n         →({})→ \"{}\"\n         edge confidence: {}%\n",
                       hop.hop, hop.from_text, hop.relation, hop.to_text,
                       numfmt::percent(hop.confidence));
  }
}

std::string trace_cause_chain(Memory& memory, std::string_view outcome_description,
                              std::optional<uint64_t> max_depth,
                              std::optional<double> min_confidence, std::optional<uint64_t> limit) {
  try {
    // Clamping happens before the query, so the header shows the depth and floor actually used,
    // not the values requested.
    const uint64_t depth = store::clamp_chain_depth(max_depth.value_or(kDefaultDepth));
    const double floor =
        store::clamp_min_confidence(min_confidence.value_or(kDefaultMinConfidence));
    auto chains = store::query_cause_chains(memory.store, outcome_description, depth, floor);
    if (!chains.ok()) return fmt::format("❌ Chain trace failed: {}", chains.error().message());
    return render(*chains, depth, floor, limit.value_or(kDefaultLimit));
  } catch (const std::exception& e) {
    return fmt::format("❌ Chain trace failed: {}", e.what());
  }
}

}  // namespace tarnwick::memory
