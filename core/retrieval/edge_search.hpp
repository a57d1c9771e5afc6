// Lexical edge searches most callers use: BM25 ranking returned as edge rows, and the keyword
// listing. Safe from any thread (one pooled connection per call); returned edges are queued for
// their access-count bump.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/util/result.hpp"

namespace tarnwick::retrieval {

// store::search_causal_bm25 without the scores, same order.
[[nodiscard]] Result<std::vector<store::EdgeRow>> bm25_edge_search(
    const store::CausalStore& store, std::optional<std::string_view> task_tag,
    std::string_view query, size_t limit);
// As above for a query already tokenised (tokenizer::tokenize with camel-case splitting).
[[nodiscard]] Result<std::vector<store::EdgeRow>> bm25_edge_search(
    const store::CausalStore& store, std::optional<std::string_view> task_tag,
    const std::vector<std::string>& query_tokens, size_t limit);

// Every live edge (of the task tag) whose cause or effect text matches LIKE "%keyword%" (the
// keyword's own "%" and "_" act as wildcards), or every live edge without a keyword; most
// confident first, no limit. With `use_copy` the store's in-memory chunk text copy narrows the
// edges the LIKE test reads; the answer is the same as the full scan's.
[[nodiscard]] Result<std::vector<store::EdgeRow>> keyword_edge_search(
    const store::CausalStore& store, std::optional<std::string_view> task_tag,
    std::optional<std::string_view> keyword, bool use_copy = true);

}  // namespace tarnwick::retrieval
