/*
 * Answers causal-memory searches. With no query, or a blank one, search_causal lists keyword
 * matches. Otherwise query_path tries associative recall first, then semantic vector search, then
 * BM25, and the first source that yields an answer ends the search. explain adds "[seed]" markers
 * and a contrast pass that lists BM25 hits whose outcome polarity opposes the first hit with a
 * decided polarity. render_edge_hit renders a hit at detail level l0, l1 or l2, and returns a
 * fixed token cost that hit_list charges against the budget.
 */
#include "core/memory/ops/search_causal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/hippocampus/recall.hpp"
#include "core/memory/blocking.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/common.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/retrieval/semantic_edges.hpp"
#include "core/store/causal_bm25.hpp"
#include "core/store/polarity.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::memory {
namespace {

constexpr size_t kDefaultLimit = 5;
constexpr std::string_view kNoEpisodes = "📭 No past causal episodes found matching your query.";
constexpr std::string_view kNoContradiction =
    "\n⚠️ contradicting history: none found in top evidence pool.\n";

std::string_view tag_of(const store::EdgeRow& e) {
  return e.task_tag ? std::string_view(*e.task_tag) : std::string_view("untagged");
}

// Steps back one whole character at a time and decodes it, stopping at the first non-whitespace,
// so multibyte characters are never split.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    size_t i = unicode::floor_char_boundary(s, s.size() - 1);
    size_t j = i;
    if (!unicode::is_whitespace(unicode::decode_next(s, j))) break;
    s = s.substr(0, i);
  }
  return s;
}

// A zero budget means no budget, so no suffix is shown.
std::string budget_suffix(size_t max_tokens) {
  return max_tokens > 0 ? fmt::format(" (token budget: {})", max_tokens) : std::string();
}

// The hits at the call's detail level, stopping where the budget runs out.
std::string hit_list(const std::vector<const store::EdgeRow*>& edges, std::string_view level,
                     size_t max_tokens, bool explain) {
  std::string out;
  // For example, a budget of 130 with l1 hits costing 60 each shows two hits. The remaining 10
  // cannot cover a third, so truncated_line reports the rest. The "[seed]" marker is not charged.
  size_t remaining = max_tokens;
  for (size_t i = 0; i < edges.size(); ++i) {
    auto [text, cost] = render_edge_hit(*edges[i], i + 1, level);
    if (max_tokens > 0) {
      if (remaining < cost) {
        out += truncated_line(edges.size() - i);
        break;
      }
      remaining -= cost;
    }
    if (explain) {
      out += trim_end(text);
      out += "\n   ↳ [seed]\n\n";
    } else {
      out += text;
    }
  }
  return out;
}

std::optional<store::Polarity> decided_polarity(const store::EdgeRow& e) {
  // A stored label other than "positive" or "negative" yields no polarity; the label is not
  // inferred again. Only edges without a label have their polarity inferred from the outcome text.
  if (e.outcome_polarity) {
    if (*e.outcome_polarity == "positive") return store::Polarity::kPositive;
    if (*e.outcome_polarity == "negative") return store::Polarity::kNegative;
    return std::nullopt;
  }
  const store::Polarity p = store::infer_outcome_polarity(e.outcome);
  if (p == store::Polarity::kNeutral) return std::nullopt;
  return p;
}

std::string contrast_pass(Memory& memory, std::optional<std::string_view> task_tag,
                          std::string_view query, size_t limit, std::string_view level) {
  // Pools four times the limit, and at least 20; a limit of 5 gives 20 and a limit of 10 gives 40.
  // When four times the limit would overflow, the limit itself is used.
  const size_t pool = limit > std::numeric_limits<size_t>::max() / 4 ? limit : 4 * limit;
  auto hits = store::search_causal_bm25(memory.store, task_tag, query, std::max<size_t>(20, pool));
  if (!hits.ok()) return std::string();
  // The first returned hit with a decided polarity sets the belief, and later hits of the other
  // polarity are kept up to `limit`.
  std::optional<store::Polarity> top;
  std::vector<const store::EdgeRow*> opposing;
  for (const auto& hit : *hits) {
    auto p = decided_polarity(hit.edge);
    if (!p) continue;
    if (!top) {
      top = p;
    } else if (*p != *top && opposing.size() < limit) {
      opposing.push_back(&hit.edge);
    }
  }
  // Used both when no hit had a decided polarity and when none opposed the first.
  if (!top || opposing.empty()) return std::string(kNoContradiction);
  std::vector<int64_t> ids;
  for (const auto* e : opposing) ids.push_back(e->id);
  // Only the opposing edges that are shown are recorded as accessed.
  memory.store.note_access(ids);

  std::string out =
      fmt::format("\n⚠️ contradicting history ({} episode(s) opposing the top belief):\n\n",
                  opposing.size());
  const std::string_view belief = *top == store::Polarity::kPositive ? "success" : "failure";
  const std::string_view scope_note = task_tag ? "" : " (no task_tag scope)";
  for (size_t i = 0; i < opposing.size(); ++i) {
    // The contradiction section is not charged against the token budget.
    auto [text, cost] = render_edge_hit(*opposing[i], i + 1, level);
    (void)cost;
    out += trim_end(text);
    out += fmt::format("\n   ↳ [contradiction: opposes the {}-belief of your top hit{}]\n\n",
                       belief, scope_note);
  }
  return out;
}

std::string listing(Memory& memory, std::optional<std::string_view> task_tag,
                    std::optional<std::string_view> query, size_t limit, bool explain) {
  // Runs even with a blank query. The header line reports the total found, while the list shows at
  // most `limit`.
  auto edges = retrieval::keyword_edge_search(memory.store, task_tag, query);
  if (!edges.ok()) return "❌ Search failed: " + edges.error().message();
  if (edges->empty()) return fmt::format("[keyword] {}", kNoEpisodes);
  const size_t shown = std::min(limit, edges->size());
  std::string out =
      fmt::format("[keyword] Found {} past episode(s) (showing {}):\n\n", edges->size(), shown);
  for (size_t i = 0; i < shown; ++i) {
    const auto& e = (*edges)[i];
    out += fmt::format("{}. (#{}) [{}] \"{}\"\n   →({})→ \"{}\"\n   confidence: {}%\n", i + 1, e.id,
                       tag_of(e), e.decision, e.relation, e.outcome, numfmt::percent(e.confidence));
    if (explain) out += "   ↳ [seed]\n";
    out += "\n";
  }
  return out;
}

std::string query_path(Memory& memory, std::optional<std::string_view> task_tag,
                       std::string_view query, size_t limit, std::string_view level,
                       size_t max_tokens, bool explain) {
  std::optional<std::string> tag;
  if (task_tag) tag = std::string(*task_tag);
  // Any recalled text ends the search, so the semantic and BM25 paths run only when recall yields
  // nothing.
  if (auto recalled =
          hippocampus::associative_recall(memory, query, tag, hippocampus::Direction::kForward,
                                          limit, level, max_tokens, explain)) {
    return std::move(*recalled);
  }

  // A failed or empty embedding, or a failed semantic search, falls through to BM25. An empty
  // semantic result answers "no episodes" without trying BM25.
  if (auto vector = embed_query_blocking(query); vector.ok() && *vector) {
    auto hits = retrieval::semantic_edge_search(memory.store, **vector, query, task_tag, limit);
    if (hits.ok()) {
      if (hits->empty()) return fmt::format("[semantic] {}", kNoEpisodes);
      std::vector<const store::EdgeRow*> edges;
      for (const auto& h : *hits) edges.push_back(&h.edge);
      return fmt::format("[semantic/{}] Found {} past episode(s){}:\n\n", level, hits->size(),
                         budget_suffix(max_tokens)) +
             hit_list(edges, level, max_tokens, explain);
    }
  }

  auto rows = retrieval::bm25_edge_search(memory.store, task_tag, query, limit);
  if (!rows.ok()) return "❌ Search failed: " + rows.error().message();
  if (rows->empty()) return fmt::format("[bm25] {}", kNoEpisodes);
  std::vector<const store::EdgeRow*> edges;
  for (const auto& e : *rows) edges.push_back(&e);
  return fmt::format("[bm25/{}] Found {} past episode(s){}:\n\n", level, rows->size(),
                     budget_suffix(max_tokens)) +
         hit_list(edges, level, max_tokens, explain);
}

}  // namespace

std::pair<std::string, size_t> render_edge_hit(const store::EdgeRow& e, size_t position,
                                               std::string_view level) {
  // Costs are 25 for l0, 60 for l1 and 100 for any other level, so an unknown level renders and
  // costs as l2. The superseded warning appears only at l1 and above.
  if (level == "l0") {
    return {fmt::format("{}. (#{}) [{}] {} →({})→ {}\n", position, e.id, tag_of(e),
                        unicode::ellipsize(e.decision, 40), e.relation,
                        unicode::ellipsize(e.outcome, 40)),
            25};
  }
  const uint32_t pct = numfmt::percent_rounded(e.confidence);
  const std::string_view note =
      e.superseded_by
          ? "   ⚠ superseded later by a newer memory — check it before relying on this\n"
          : "";
  if (level == "l1") {
    return {fmt::format("{}. (#{}) [{}] \"{}\"\n   →({})→ \"{}\" (confidence: {}%)\n{}", position,
                        e.id, tag_of(e), e.decision, e.relation, e.outcome, pct, note),
            60};
  }
  return {fmt::format("{}. (#{}) [{}] \"{}\"\n   →({})→ \"{}\"\n   confidence: {}%\n{}\n", position,
                      e.id, tag_of(e), e.decision, e.relation, e.outcome, pct, note),
          100};
}

std::string search_causal(Memory& memory, std::optional<std::string_view> task_tag,
                          std::optional<std::string_view> query, std::optional<size_t> limit_arg,
                          std::optional<std::string_view> detail_level,
                          std::optional<size_t> max_tokens_arg, std::optional<bool> explain_arg) {
  return answer_or("❌ Search failed: ", [&] {
    const size_t limit = limit_arg.value_or(kDefaultLimit);
    // Detail defaults to l2, and a max_tokens of 0 leaves the listing unbudgeted.
    const std::string_view level = detail_level.value_or("l2");
    const size_t max_tokens = max_tokens_arg.value_or(0);
    const bool explain = explain_arg.value_or(false);
    if (!query || unicode::trim(*query).empty()) {
      return listing(memory, task_tag, query, limit, explain);
    }
    std::string out = query_path(memory, task_tag, *query, limit, level, max_tokens, explain);
    // The contrast pass runs only on the query path, never for the keyword listing.
    if (explain) out += contrast_pass(memory, task_tag, *query, limit, level);
    return out;
  });
}

}  // namespace tarnwick::memory
