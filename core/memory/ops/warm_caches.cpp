/*
 * Fills three store read caches in turn: the causal BM25 postings, the chunk texts and the edge
 * ends. Each failure is logged at debug level with the server label and does not stop the next
 * step, so the cache that failed is left for a later query to build.
 */
#include "core/memory/ops/warm_caches.hpp"

#include "core/memory/memory.hpp"
#include "core/store/causal_bm25.hpp"
#include "core/store/chains.hpp"
#include "core/store/text_scan.hpp"
#include "core/util/log.hpp"

namespace tarnwick::memory {

void warm_read_caches(Memory& memory) {
  constexpr std::string_view kTarget = "tarnwick::memory";
  if (auto st = store::warm_causal_bm25_index(memory.store); !st.ok()) {
    log::debug(kTarget, "postings prewarm failed",
               {{"error", st.error().to_string()}, {"server", memory.server_label}});
  }
  if (auto st = store::warm_chunk_texts(memory.store); !st.ok()) {
    log::debug(kTarget, "chunk text prewarm failed",
               {{"error", st.error().to_string()}, {"server", memory.server_label}});
  }
  if (auto st = store::warm_edge_ends(memory.store); !st.ok()) {
    log::debug(kTarget, "edge copy prewarm failed",
               {{"error", st.error().to_string()}, {"server", memory.server_label}});
  }
}

}  // namespace tarnwick::memory
