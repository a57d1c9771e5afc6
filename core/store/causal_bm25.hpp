// BM25 ranking of live causal edges over their decision and outcome texts. Safe from any thread:
// one pooled connection per call. Behind it sits an in-memory postings index per store that
// follows every write to causal_edges and chunks through a trigger-fed change log, so a query
// touches only the postings of its own tokens; the ranking is exactly that of tokenising and
// scoring every candidate edge.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/retrieval/edge_hit.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Candidate edges are those touching the chunks that hold a query token, when there are 3 to 900
// such chunks, otherwise every live edge (of the task tag); BM25 statistics are those of the
// candidates. At most `limit` hits, best first, equal scores by edge id compared as text. A
// query without tokens lists the most confident live edges with score 0 instead.
[[nodiscard]] Result<std::vector<retrieval::EdgeHit>> search_causal_bm25(
    const CausalStore& store, std::optional<std::string_view> task_tag, std::string_view query,
    size_t limit);

// As above for a query already tokenised (tokenizer::tokenize with camel-case splitting).
[[nodiscard]] Result<std::vector<retrieval::EdgeHit>> search_causal_bm25(
    const CausalStore& store, std::optional<std::string_view> task_tag,
    const std::vector<std::string>& query_tokens, size_t limit);

// Two queries over the same task tag, each answered exactly as search_causal_bm25 answers it,
// from one read snapshot. When neither narrows its candidates (both rank every live edge of
// the tag), the tokens of both are looked up together and the start the two token lists have
// in common is scored once: the second query continues from the first one's scores there.
[[nodiscard]] std::pair<Result<std::vector<retrieval::EdgeHit>>,
                        Result<std::vector<retrieval::EdgeHit>>>
search_causal_bm25_pair(const CausalStore& store, std::optional<std::string_view> task_tag,
                        const std::vector<std::string>& tokens_a,
                        const std::vector<std::string>& tokens_b, size_t limit);

// The same ranking computed without the postings index: every candidate edge is read and
// tokenised. The reference the index is held to, and its stand-in when it cannot be used.
[[nodiscard]] Result<std::vector<retrieval::EdgeHit>> search_causal_bm25_scan(
    const CausalStore& store, std::optional<std::string_view> task_tag, std::string_view query,
    size_t limit);

// Builds the store's postings index now instead of on the first query that needs it.
[[nodiscard]] Status warm_causal_bm25_index(const CausalStore& store);

// Folds the changes logged since the index was last brought up to date into it, so the next
// query finds nothing to fold; for a writer to call after its commit. Does nothing when the
// index was never built or another thread holds it (a build, a query): that query, or the
// next one, folds the changes as usual.
[[nodiscard]] Status fold_causal_bm25_changes(const CausalStore& store);

}  // namespace tarnwick::store
