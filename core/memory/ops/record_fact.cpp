/*
 * Records one key/value fact under a scope and keeps its graph node, token index and embedding in
 * step with the stored row. record_fact hands its work to record through answer_or. record checks
 * the scope and the confidence, then takes one of two write paths. With replace_same_key,
 * write_replacing upserts, indexes and retires the key's other live values in one immediate
 * transaction. Otherwise the plain store write is used and nothing is retired. Only that database
 * write can turn the answer into a failure. The node, node retirement, embedding and change count
 * that follow all run after it, and their results are ignored.
 */
#include "core/memory/ops/record_fact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/hippocampus/fact_nodes.hpp"
#include "core/memory/blocking.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/common.hpp"
#include "core/store/edges.hpp"
#include "core/store/fact_embeddings.hpp"
#include "core/store/facts.hpp"
#include "core/store/token_index.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::memory {
namespace {

// A conflict on (key, value, scope) refreshes the existing row instead of adding one, and clears
// valid_to and superseded_by so that a value retired earlier becomes live again. ?6 fills both
// timestamps on insert, while an update keeps the old created_at.
constexpr std::string_view kUpsert =
    "INSERT INTO agent_facts (key, value, scope, source, confidence, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
    "ON CONFLICT(key, value, scope) DO UPDATE SET updated_at = excluded.updated_at, "
    "confidence = excluded.confidence, source = excluded.source, "
    "valid_to = NULL, superseded_by = NULL";
// The id is read back because the upsert may have updated an existing row rather than inserted a
// new one.
constexpr std::string_view kFactId =
    "SELECT id FROM agent_facts WHERE key = ?1 AND value = ?2 AND scope = ?3";
// Parameters are bound out of order below: 1 now, 2 key, 3 scope, 4 value, 5 new id. The `value !=
// ?4` test keeps the row just written from retiring itself.
constexpr std::string_view kRetireOthers =
    "UPDATE agent_facts SET valid_to = ?1, superseded_by = ?5 "
    "WHERE key = ?2 AND scope = ?3 AND value != ?4 AND valid_to IS NULL";
// Returns every row whose superseded_by is this id, which can include rows retired by an earlier
// write of the same fact.
constexpr std::string_view kRetiredIds = "SELECT id FROM agent_facts WHERE superseded_by = ?1";

// On the plain write path `retired` stays 0, so no graph retirement or retirement line follows.
struct Written {
  int64_t id = 0;
  int64_t retired = 0;
};

// The upsert, its token index and the retirement of the other values, all or nothing, so a
// failure never leaves the new value beside the old ones or a fact missing from the index.
Result<Written> write_replacing(const store::CausalStore& store, std::string_view key,
                                std::string_view value, std::string_view scope, double confidence) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  // Every TW_ macro below returns before commit, so an error at any step leaves none of these
  // writes committed.
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_immediate(*conn));
  // One timestamp serves the upsert and the retirement, so each retired row's valid_to equals the
  // new fact's updated_at.
  const int64_t now = clock::now_unix();
  {
    TW_ASSIGN_OR_RETURN(auto upsert, conn->prepare(kUpsert));
    upsert->bind(1, key)
        .bind(2, value)
        .bind(3, scope)
        .bind(4, "agent")
        .bind(5, confidence)
        .bind(6, now);
    TW_TRY(upsert->run());
  }
  Written out;
  {
    TW_ASSIGN_OR_RETURN(auto select, conn->prepare(kFactId));
    select->bind(1, key).bind(2, value).bind(3, scope);
    TW_ASSIGN_OR_RETURN(bool row, select->step());
    if (!row) return store::db_error("Query returned no rows");
    TW_ASSIGN_OR_RETURN(out.id, select->get_int64(0));
  }
  // Indexed under "fact:<id>" with the text "key value"; for example, id 12 indexes "editor vim".
  TW_TRY(
      store::index_chunk(*conn, fmt::format("fact:{}", out.id), fmt::format("{} {}", key, value)));
  {
    TW_ASSIGN_OR_RETURN(auto retire, conn->prepare(kRetireOthers));
    retire->bind(1, now).bind(2, key).bind(3, scope).bind(4, value).bind(5, out.id);
    TW_TRY(retire->run());
    // Read straight after the retirement runs, so it counts only the rows that statement retired.
    out.retired = conn->changes();
  }
  TW_TRY(tx.commit());
  return out;
}

// Any failure here yields an empty list, which skips node retirement instead of failing a fact
// that is already committed.
std::vector<int64_t> retired_ids(const store::CausalStore& store, int64_t new_id) {
  auto conn = store::checkout_connection(store);
  if (!conn.ok()) return {};
  auto stmt = (*conn)->prepare(kRetiredIds);
  if (!stmt.ok()) return {};
  (*stmt)->bind(1, new_id);
  auto ids = store::collect_id_rows(**stmt);
  return ids.ok() ? std::move(*ids) : std::vector<int64_t>{};
}

// For example, key "preferred_editor" with value "vim" becomes "preferred editor vim".
std::string embedding_text(std::string_view key, std::string_view value) {
  std::string text(key);
  std::replace(text.begin(), text.end(), '_', ' ');
  text += ' ';
  text += value;
  return text;
}

std::string record(Memory& memory, std::string_view key, std::string_view value,
                   std::optional<std::string_view> scope_arg, std::optional<double> confidence_arg,
                   bool replace_same_key) {
  const std::string_view scope = scope_arg.value_or("user");
  if (!is_valid_scope(scope)) return invalid_scope_answer(scope);
  // NaN is rejected because clamping cannot bring it into range. Other values are clamped for
  // storage, so 1.4 is stored as 1.00 and -0.2 as 0.00.
  const double confidence = confidence_arg.value_or(0.8);
  if (std::isnan(confidence)) return "❌ Failed to record fact: confidence is not a number";
  const double stored = std::clamp(confidence, 0.0, 1.0);

  Written written;
  if (replace_same_key) {
    auto r = write_replacing(memory.store, key, value, scope, stored);
    if (!r.ok()) return "❌ Failed to record fact: " + r.error().message();
    written = *r;
  } else {
    auto r = store::record_fact(memory.store, key, value, stored, scope, "agent");
    if (!r.ok()) return "❌ Failed to record fact: " + r.error().message();
    written.id = *r;
  }

  hippocampus::add_fact_node(memory, written.id, key, value, confidence, scope);
  if (written.retired > 0) {
    hippocampus::retire_fact_nodes(memory, retired_ids(memory.store, written.id));
  }
  // A failed or empty embedding leaves the fact without a vector, and the result of the vector
  // write is discarded.
  if (auto vector = embed_text_blocking(embedding_text(key, value)); vector.ok() && *vector) {
    (void)store::upsert_fact_embedding(memory.store, written.id, "shared", **vector);
  }
  count_change(memory);

  // For example: ✅ Recorded fact: [user] editor = "vim" (confidence: 0.80, id: 12).
  std::string answer =
      fmt::format("✅ Recorded fact: [{}] {} = \"{}\" (confidence: {}, id: {})", scope, key,
                  unicode::ellipsize(value, 60), numfmt::fixed(stored, 2), written.id);
  if (written.retired > 0) {
    answer +=
        fmt::format("\n🗑️ Retired {} outdated fact(s) under the same key.", written.retired);
  }
  return answer;
}

}  // namespace

std::string record_fact(Memory& memory, std::string_view key, std::string_view value,
                        std::optional<std::string_view> scope, std::optional<double> confidence,
                        bool replace_same_key) {
  return answer_or("❌ Failed to record fact: ",
                   [&] { return record(memory, key, value, scope, confidence, replace_same_key); });
}

}  // namespace tarnwick::memory
