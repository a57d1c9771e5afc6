/*
 * Stores extracted items and works out the day a logged session began. record_items routes each
 * item through fact_key: a non-empty key sends it to record_fact with the shared confidence, scope
 * and source constants, and an empty key sends it to record_distilled. session_start_date takes
 * the smallest event_time of the session from earliest_turn_time and formats it only inside the
 * date bounds below; otherwise it returns the caller's fallback.
 */
#include "core/distill/record.hpp"

#include <optional>

#include "core/store/distilled.hpp"
#include "core/store/facts.hpp"
#include "core/store/utils.hpp"

namespace tarnwick::distill {
namespace {

// The unix seconds of -262144-01-01T00:00:00Z and of +262143-12-31T23:59:59Z: the range of
// calendar dates a session time is shown in.
constexpr int64_t kMinDateSeconds = -8334632937600;
constexpr int64_t kMaxDateSeconds = 8210298412799;

// Every failure (no pooled connection, a prepare or step error, no row, or a NULL minimum because
// the session has no rows) becomes nullopt, so callers cannot tell an empty session from a store
// error.
std::optional<int64_t> earliest_turn_time(const store::CausalStore& store, int64_t session_id) {
  auto conn = store::checkout_connection(store);
  if (!conn.ok()) return std::nullopt;
  auto stmt = (*conn)->prepare("SELECT MIN(event_time) FROM session_logs WHERE session_id = ?1");
  if (!stmt.ok()) return std::nullopt;
  (*stmt)->bind(1, session_id);
  auto row = (*stmt)->step();
  if (!row.ok() || !*row || (*stmt)->is_null(0)) return std::nullopt;
  return (*stmt)->int64_at(0);
}

}  // namespace

std::string_view fact_key(extractor::ItemKind kind) {
  switch (kind) {
    case extractor::ItemKind::kFact:
      return "fact";
    case extractor::ItemKind::kPreference:
      return "preference";
    case extractor::ItemKind::kLesson:
    case extractor::ItemKind::kEvent:
    case extractor::ItemKind::kCausal:
      // Lessons, events and causal items fall through to the empty view, which record_items takes
      // to mean "store as a distilled memory".
      break;
  }
  return {};
}

Result<uint64_t> record_items(const store::CausalStore& store,
                              const std::vector<extractor::RawItem>& items) {
  for (const auto& item : items) {
    const std::string_view key = fact_key(item.kind);
    if (!key.empty()) {
      TW_TRY(store::record_fact(store, key, item.text, kFactConfidence, kFactScope, kFactSource));
    } else {
      TW_TRY(store::record_distilled(store, item));
    }
  }
  // The count is the number of input items, not the number of rows the store changed; an empty
  // vector returns 0 without touching the store.
  return static_cast<uint64_t>(items.size());
}

std::string session_start_date(const store::CausalStore& store, int64_t session_id,
                               std::string_view fallback) {
  const auto time = earliest_turn_time(store, session_id);
  // format_ymd is reached only for times inside the bounds above; every other time yields the
  // fallback.
  if (!time || *time < kMinDateSeconds || *time > kMaxDateSeconds) return std::string(fallback);
  return store::format_ymd(*time);
}

}  // namespace tarnwick::distill
