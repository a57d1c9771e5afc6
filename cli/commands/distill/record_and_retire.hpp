// The full recorder of distilled items: stores every item, retires the facts an item says are
// outdated, gives each new fact a vector when an embedding client is at hand, and counts. Runs
// on the calling thread; each store call takes its own pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "core/embed/client.hpp"
#include "core/extractor/raw_item.hpp"
#include "core/store/pool.hpp"

namespace tarnwick::cli::commands::distill {

struct RecordCounts {
  uint64_t facts = 0;     // facts and preferences stored
  uint64_t episodes = 0;  // lessons, events and causal items stored
  uint64_t retired = 0;   // older facts closed by the retirement pass
};

// Never fails: an item that cannot be stored costs one "⚠️ record_... failed ({}): {}" line on
// `err` and the next item follows; failures of the retirement pass and of the embedding are
// silent.
RecordCounts record_and_retire(const store::CausalStore& store,
                               const std::vector<extractor::RawItem>& items,
                               const std::optional<embed::EmbedClient>& embedder,
                               std::ostream& err);

}  // namespace tarnwick::cli::commands::distill
