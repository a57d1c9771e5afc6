// The read caches the tools lean on, filled ahead of their first call (the prewarm thread runs
// this before it builds the graph). Safe from any thread.
#pragma once

namespace tarnwick::memory {

class Memory;

// Builds the store's BM25 postings index and its chunk-text copy. A failure leaves the cache to
// the first query that needs it, which builds it as before.
void warm_read_caches(Memory& memory);

}  // namespace tarnwick::memory
