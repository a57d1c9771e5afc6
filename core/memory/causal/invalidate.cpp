/*
 * Soft-invalidates causal edges and pattern edges and keeps the cached graph in step with the
 * store. Each entry reads the edge first and refuses a missing or already invalidated one. It then
 * invalidates the edge in the store and only after success updates the graph. Causal edges are
 * retired from the graph by id. Pattern links are switched off only once no other live pattern
 * edge joins the same two chunks. The causal answer adds a warning listing later decisions the
 * edge influenced, and exceptions become "❌" texts.
 */
#include <fmt/format.h>

#include <exception>

#include "core/hippocampus/update.hpp"
#include "core/memory/causal.hpp"
#include "core/store/edges.hpp"
#include "core/store/listings.hpp"
#include "core/store/maintenance.hpp"
#include "core/store/meta_edges.hpp"
#include "core/util/log.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::memory {

namespace {

// At most 5 influenced decisions are listed, with each text cut to 50 characters.
constexpr size_t kWarnListed = 5;
constexpr size_t kWarnChars = 50;

constexpr std::string_view kTarget = "tarnwick::memory";
// Bounds how many times the live-edge read is repeated when the graph keeps being swapped.
constexpr int kPatternReads = 4;

// Disables the pattern links between the two chunks in the cached graph once no live pattern
// edge joins them (the links carry no pattern id); causal links between them stay. Nothing
// happens when no graph is built.
void refresh_pattern_graph(Memory& memory, const std::string& from_id, const std::string& to_id) {
  // The loop ends at once if no graph is built, so nothing is read.
  for (int attempt = 0; attempt < kPatternReads && graph_is_built(memory); ++attempt) {
    // The generation is taken before the store read, so any swap after the read shows up as a
    // changed generation inside the patch.
    const uint64_t generation = memory.graph_generation.load();
    auto live = store::has_live_meta_edge(memory.store, from_id, to_id);
    if (!live.ok()) {
      log::warn(kTarget, "pattern retirement: live pattern read failed",
                {{"error", live.error().to_string()}, {"server", memory.server_label}});
      return;
    }
    // Another live pattern edge still joins these chunks, so the links must stay.
    if (*live) return;
    // A graph swapped in after the read may hold a pattern edge written since: read again.
    bool swapped = false;
    patch_graph(memory, [&](hippocampus::Graph& g) {
      // The compare runs inside the patch, so the deactivation applies only to the graph the read
      // was checked against.
      swapped = memory.graph_generation.load() != generation;
      if (!swapped) hippocampus::deactivate_pattern_links(g, from_id, to_id);
    });
    // After kPatternReads swaps in a row the links are left as they are.
    if (!swapped) return;
  }
}

std::string reason_text(std::optional<std::string_view> reason) {
  return reason ? fmt::format(" (reason: {})", *reason) : std::string();
}

std::string influence_warning(const store::CausalStore& store, int64_t edge_id) {
  auto rows = store::influenced_decisions(store, edge_id);
  // A failed or empty lookup gives no warning, so the success answer stands alone.
  if (!rows.ok() || rows->empty()) return {};
  std::string items;
  for (size_t i = 0; i < rows->size() && i < kWarnListed; ++i) {
    const auto& r = (*rows)[i];
    if (i) items += ", ";
    items += fmt::format("#{} \"{}\" → \"{}\"", r.id, unicode::ellipsize(r.decision, kWarnChars),
                         unicode::ellipsize(r.outcome, kWarnChars));
  }
  // With 8 influenced decisions, 5 are listed and " (+3 more)" follows.
  std::string more =
      rows->size() > kWarnListed ? fmt::format(" (+{} more)", rows->size() - kWarnListed) : "";
  return fmt::format(
      "\n⚠️ This edge influenced {} later decision(s): {}{} — consider reviewing them.",
      rows->size(), items, more);
}

std::string invalidate_edge_answer(Memory& memory, int64_t edge_id,
                                   std::optional<std::string_view> reason) {
  auto found = store::get_edge(memory.store, edge_id);
  if (!found.ok()) return fmt::format("❌ Lookup failed: {}", found.error().message());
  if (!*found) return fmt::format("❌ Edge #{} not found.", edge_id);
  const auto& edge = **found;
  // A set valid_to marks an edge already invalidated.
  if (edge.valid_to) {
    return fmt::format("❌ Edge #{} was already invalidated: \"{}\" →({})→ \"{}\"", edge_id,
                       edge.decision, edge.relation, edge.outcome);
  }
  auto changed = store::invalidate_edge(memory.store, edge_id);
  if (!changed.ok()) return fmt::format("❌ Invalidate failed: {}", changed.error().message());
  // The store reported no change, so the graph is left untouched.
  if (!*changed) return fmt::format("❌ Edge #{} could not be invalidated.", edge_id);
  // The graph is changed only after the store change succeeded.
  retire_edge_in_graph(memory, {edge_id, edge.from_id, edge.to_id});
  return fmt::format(
      "✅ Invalidated edge #{}: \"{}\" →({})→ \"{}\"{}. It will no longer appear in search/trace "
      "results, but is kept for audit.{}",
      edge_id, edge.decision, edge.relation, edge.outcome, reason_text(reason),
      influence_warning(memory.store, edge_id));
}

struct PatternEdge {
  std::string from_id;
  std::string to_id;
  std::string relation;
  std::string from_text;
  std::string to_text;
  std::optional<int64_t> valid_to;
};

// Reads one pattern edge with both chunk texts. Because the joins are inner, a pattern whose chunk
// rows are absent reads as not found.
Result<std::optional<PatternEdge>> read_pattern(const store::CausalStore& store, int64_t id) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("SELECT m.from_id, m.to_id, m.relation, cf.text, ct.text, m.valid_to "
                    "FROM meta_causal_edges m JOIN chunks cf ON cf.id = m.from_id "
                    "JOIN chunks ct ON ct.id = m.to_id WHERE m.id = ?1"));
  stmt->bind(1, id);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  // No row is a normal "not found", not an error.
  if (!row) return std::optional<PatternEdge>();
  PatternEdge p;
  TW_ASSIGN_OR_RETURN(p.from_id, stmt->get_text(0));
  TW_ASSIGN_OR_RETURN(p.to_id, stmt->get_text(1));
  TW_ASSIGN_OR_RETURN(p.relation, stmt->get_text(2));
  TW_ASSIGN_OR_RETURN(p.from_text, stmt->get_text(3));
  TW_ASSIGN_OR_RETURN(p.to_text, stmt->get_text(4));
  TW_ASSIGN_OR_RETURN(p.valid_to, stmt->get_opt_int64(5));
  return std::optional<PatternEdge>(std::move(p));
}

std::string invalidate_pattern_answer(Memory& memory, int64_t edge_id,
                                      std::optional<std::string_view> reason) {
  auto found = read_pattern(memory.store, edge_id);
  if (!found.ok()) return fmt::format("❌ Lookup failed: {}", found.error().message());
  if (!*found) return fmt::format("❌ Pattern edge #{} not found.", edge_id);
  const auto& p = **found;
  if (p.valid_to) {
    return fmt::format("❌ Pattern edge #{} was already invalidated: \"{}\" --[{}]--> \"{}\"",
                       edge_id, p.from_text, p.relation, p.to_text);
  }
  auto changed = store::invalidate_meta_edge(memory.store, edge_id);
  if (!changed.ok()) return fmt::format("❌ Invalidate failed: {}", changed.error().message());
  if (!*changed) return fmt::format("❌ Pattern edge #{} could not be invalidated.", edge_id);
  // Runs after the store change so the live-edge check no longer counts this edge.
  refresh_pattern_graph(memory, p.from_id, p.to_id);
  return fmt::format(
      "✅ Invalidated pattern edge #{}: \"{}\" --[{}]--> \"{}\"{}. It will no longer appear in "
      "search_patterns or spreading activation, but is kept for audit.",
      edge_id, p.from_text, p.relation, p.to_text, reason_text(reason));
}

}  // namespace

// Keeps exceptions inside: every outcome is a text.
std::string invalidate_decision(Memory& memory, int64_t edge_id,
                                std::optional<std::string_view> reason) {
  try {
    return invalidate_edge_answer(memory, edge_id, reason);
  } catch (const std::exception& e) {
    return fmt::format("❌ Invalidate failed: {}", e.what());
  }
}

std::string invalidate_pattern(Memory& memory, int64_t edge_id,
                               std::optional<std::string_view> reason) {
  try {
    return invalidate_pattern_answer(memory, edge_id, reason);
  } catch (const std::exception& e) {
    return fmt::format("❌ Invalidate failed: {}", e.what());
  }
}

}  // namespace tarnwick::memory
