/*
 * Answers a fact lookup as formatted text. search_facts fills in the default limit and hands the
 * work to search inside answer_or. search checks the scope first. With an absent or blank query it
 * lists recent facts; otherwise it ranks by embedding similarity when the query embeds, and falls
 * back to BM25 when it does not. A non-empty semantic answer is followed by keyword hits among the
 * live facts that have no vector, and their numbering continues after the semantic hits.
 */
#include "core/memory/ops/search_facts.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>
#include <vector>

#include "core/memory/blocking.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/common.hpp"
#include "core/store/fact_embeddings.hpp"
#include "core/store/facts.hpp"
#include "core/store/vector_cache.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::memory {
namespace {

constexpr size_t kDefaultLimit = 5;

// Numbering starts after `position`, so a caller passing 3 gets lines "4.", "5.", and so on.
std::string fact_lines(const std::vector<store::FactRow>& facts, size_t position = 0) {
  std::string out;
  for (const auto& f : facts) {
    out += fmt::format("{}. [{}] {} = \"{}\" (confidence: {}%)\n", ++position, f.scope, f.key,
                       f.value, numfmt::percent(f.confidence));
  }
  return out;
}

// The keyword matches among the live facts that have no vector (recorded while the endpoint was
// down, or before it was configured), which the semantic ranking cannot see; numbered on from
// `shown`. Empty when there are none or the search fails: the semantic answer stands alone.
std::string unvectored_matches(const store::CausalStore& store, std::string_view query,
                               std::optional<std::string_view> scope, size_t limit,
                               size_t shown) {
  // The ids that already have a vector form the exclusion set. The BM25 filter admits only ids
  // outside it, so no fact appears in both parts of the answer. Each part is capped at `limit` on
  // its own.
  auto vectors = store::VectorCache::of(store)->live_facts();
  if (!vectors.ok()) return {};
  std::unordered_set<int64_t> with_vector;
  for (const auto& f : **vectors) with_vector.insert(f->row.id);
  auto facts = store::search_facts_bm25_among(
      store, query, scope, limit, [&](int64_t id) { return !with_vector.count(id); });
  if (!facts.ok() || facts->empty()) return {};
  return fmt::format("[bm25] {} more fact(s) without a vector:\n\n", facts->size()) +
         fact_lines(*facts, shown);
}

std::string search(Memory& memory, std::optional<std::string_view> query,
                   std::optional<std::string_view> scope, size_t limit) {
  if (scope && !is_valid_scope(*scope)) return invalid_scope_answer(*scope);

  if (!query || unicode::trim(*query).empty()) {
    // The limit is clamped to the int64_t maximum so a huge size_t value cannot turn negative in
    // the cast.
    const int64_t list_limit =
        static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max()));
    auto facts = store::list_valid_facts(memory.store, scope, list_limit);
    if (!facts.ok()) return "❌ Fact listing failed: " + facts.error().message();
    if (facts->empty()) return "[list] 📭 No facts recorded yet.";
    return fmt::format("[list] {} most recent fact(s):\n\n", facts->size()) + fact_lines(*facts);
  }

  // An embedding error, an empty vector, or a semantic search that fails or finds nothing all fall
  // through to BM25 with the same query.
  if (auto vector = embed_query_blocking(*query); vector.ok() && *vector) {
    std::optional<std::string> scope_text;
    if (scope) scope_text = std::string(*scope);
    auto hits = store::semantic_search_facts(memory.store, **vector, scope_text, limit);
    if (hits.ok() && !hits->empty()) {
      std::string out = fmt::format("[semantic] Found {} fact(s):\n\n", hits->size());
      size_t position = 0;
      for (const auto& [f, similarity] : *hits) {
        out += fmt::format("{}. [{}] {} = \"{}\"\n   similarity: {}%, confidence: {}%\n\n",
                           ++position, f.scope, f.key, f.value, numfmt::percent(similarity),
                           numfmt::percent(f.confidence));
      }
      // `position` now equals the number of semantic hits, so the unvectored lines are numbered on
      // from there.
      return out + unvectored_matches(memory.store, *query, scope, limit, position);
    }
  }

  auto facts = store::search_facts_bm25(memory.store, *query, scope, limit);
  if (!facts.ok()) return "❌ Fact search failed: " + facts.error().message();
  if (facts->empty()) return "[bm25] 📭 No facts found matching your query.";
  return fmt::format("[bm25] Found {} fact(s):\n\n", facts->size()) + fact_lines(*facts);
}

}  // namespace

std::string search_facts(Memory& memory, std::optional<std::string_view> query,
                         std::optional<std::string_view> scope, std::optional<size_t> limit) {
  return answer_or("❌ Fact search failed: ",
                   [&] { return search(memory, query, scope, limit.value_or(kDefaultLimit)); });
}

}  // namespace tarnwick::memory
