// The shared edge read (column list, FROM clause, row mapper), the plain edge listings and counts,
// what stays live between two chunks, the process-wide chunk id sequence and small row
// collectors. Functions taking a CausalStore check out their own connection and are safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/pool.hpp"
#include "core/store/rows.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

inline constexpr std::string_view EDGE_COLUMNS =
    "ce.id, cf.id, cf.text, ct.id, ct.text, ce.relation, ce.confidence, ce.task_tag, "
    "ce.event_time, ce.valid_to, ce.access_count, ce.last_accessed_at, ce.discovered_by, "
    "ce.discovered_at, ce.outcome_polarity, ce.superseded_by, ce.context_fingerprint, "
    "ce.context_text, ce.influenced_by";

// Inner joins: an edge whose chunk row is missing is not returned.
inline constexpr std::string_view EDGE_FROM =
    " FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id JOIN chunks ct ON ct.id = ce.to_id ";

// The counter behind new chunk ids: taken by fetch_add(1), only ever raised by the file open.
inline std::atomic<uint64_t> CHUNK_ID_SEQ{0};

// Maps the current row (selected with EDGE_COLUMNS) to an EdgeRow. A NULL or mistyped required
// column is an error; influenced_by that is not a JSON array of integers reads as absent.
[[nodiscard]] Result<EdgeRow> read_edge_row(const Statement& row);
// A JSON array of 64-bit integers, or absent for anything else.
std::optional<std::vector<int64_t>> parse_id_list(std::string_view json);

// Valid edges in ascending id order; row failures come back as "Query failed: {}".
[[nodiscard]] Result<std::vector<EdgeRow>> list_valid_edges(const CausalStore& store);
// The edge of that id, valid or not; absent when there is none.
[[nodiscard]] Result<std::optional<EdgeRow>> get_edge(const CausalStore& store, int64_t edge_id);
[[nodiscard]] Result<int64_t> count_edges(const CausalStore& store);
[[nodiscard]] Result<int64_t> count_chunks(const CausalStore& store);

// What the store holds of the causal edges joining two chunks, read in one snapshot.
struct PairLiveness {
  int64_t live_max_id = 0;  // the highest id among the live edges from -> to; 0 when none
  int64_t max_edge_id = 0;  // the highest causal edge id of the store
};
// One indexed look-up of the pair, cheap enough for every retirement.
[[nodiscard]] Result<PairLiveness> read_pair_liveness(const CausalStore& store,
                                                      std::string_view from_id,
                                                      std::string_view to_id);
// The highest id among the live edges from -> to (0 when none), for a statement on the caller's
// connection and so inside its snapshot. The unary pluses keep the planner on the decision
// chunk's edges: off the valid_to index, under which most rows are live, and off the outcome
// index, as one outcome ("tests passed") may follow thousands of decisions.
inline constexpr std::string_view kPairLiveMaxSql =
    "SELECT COALESCE(MAX(id), 0) FROM causal_edges "
    "WHERE from_id = ?1 AND +to_id = ?2 AND +valid_to IS NULL";

// Raises CHUNK_ID_SEQ above the number of decision, outcome and distilled chunks; the first call
// of each process also lifts it by a random 32-bit distance, so that processes writing one file
// do not hand out the same ids. Never fails.
void seed_distill_sequence(Connection& conn);

// Row collectors over a bound statement: each stops at the first failing row and returns its
// error, dropping what was gathered. The next_* steps yield absent when the rows are done.
[[nodiscard]] Result<std::optional<int64_t>> next_id_row(Statement& stmt);
[[nodiscard]] Result<std::optional<std::pair<std::string, std::string>>> next_text_pair_row(
    Statement& stmt);
[[nodiscard]] Result<std::vector<int64_t>> collect_id_rows(Statement& stmt);
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> collect_id_pair_rows(
    Statement& stmt);
[[nodiscard]] Result<std::vector<OpenPrediction>> collect_open_predictions(Statement& stmt);

}  // namespace tarnwick::store

namespace tarnwick::memory {

// "#3, #7": every id in list order, joined by ", ".
std::string join_edge_ids(std::span<const int64_t> ids);

}  // namespace tarnwick::memory
