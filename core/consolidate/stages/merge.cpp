#include "core/consolidate/stages/merge.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/errors.hpp"
#include "core/store/write_batch.hpp"

namespace tarnwick::consolidate::stages {
namespace {

struct MergeRow {
  int64_t id = 0;
  std::string from_id;
  std::string to_id;
  std::string relation;
  double confidence = 0.0;
  int64_t event_time = 0;
};

// The live edges as the edge listing gives them, but only the columns that group and rank them:
// the chunk ids come from the id index alone, and no text is read.
Result<std::vector<MergeRow>> live_edge_keys(const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("SELECT ce.id, cf.id, ct.id, ce.relation, ce.confidence, ce.event_time "
                    "FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id "
                    "JOIN chunks ct ON ct.id = ce.to_id WHERE ce.valid_to IS NULL "
                    "ORDER BY ce.id"));
  std::vector<MergeRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return store::query_failed(row.error());
    if (!*row) return out;
    MergeRow r;
    auto id = stmt->get_int64(0);
    auto from = stmt->get_text(1);
    auto to = stmt->get_text(2);
    auto relation = stmt->get_text(3);
    auto confidence = stmt->get_double(4);
    auto event_time = stmt->get_int64(5);
    if (!id.ok()) return store::query_failed(id.error());
    if (!from.ok()) return store::query_failed(from.error());
    if (!to.ok()) return store::query_failed(to.error());
    if (!relation.ok()) return store::query_failed(relation.error());
    if (!confidence.ok()) return store::query_failed(confidence.error());
    if (!event_time.ok()) return store::query_failed(event_time.error());
    r.id = *id;
    r.from_id = std::move(*from);
    r.to_id = std::move(*to);
    r.relation = std::move(*relation);
    r.confidence = *confidence;
    r.event_time = *event_time;
    out.push_back(std::move(r));
  }
}

}  // namespace

Result<uint64_t> merge_duplicates(const store::CausalStore& store, bool dry_run, int64_t now) {
  TW_ASSIGN_OR_RETURN(const std::vector<MergeRow> edges, live_edge_keys(store));
  // Edges group by (from, to, relation); within a group the highest confidence, then the latest
  // event, then the highest id stays. Groups are brought together by a hash of their key (equal
  // hashes compare the key itself), so most comparisons read no text.
  struct Keyed {
    uint64_t hash = 0;
    uint32_t index = 0;
  };
  std::vector<Keyed> order(edges.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const MergeRow& e = edges[i];
    uint64_t h = std::hash<std::string_view>{}(e.from_id);
    h = h * 0x9E3779B97F4A7C15ULL ^ std::hash<std::string_view>{}(e.to_id);
    h = h * 0x9E3779B97F4A7C15ULL ^ std::hash<std::string_view>{}(e.relation);
    order[i] = {h, static_cast<uint32_t>(i)};
  }
  auto same_group = [&](uint32_t a, uint32_t b) {
    return edges[a].from_id == edges[b].from_id && edges[a].to_id == edges[b].to_id &&
           edges[a].relation == edges[b].relation;
  };
  std::sort(order.begin(), order.end(), [&](const Keyed& x, const Keyed& y) {
    if (x.hash != y.hash) return x.hash < y.hash;
    const MergeRow& a = edges[x.index];
    const MergeRow& b = edges[y.index];
    if (int c = a.from_id.compare(b.from_id)) return c < 0;
    if (int c = a.to_id.compare(b.to_id)) return c < 0;
    if (int c = a.relation.compare(b.relation)) return c < 0;
    if (a.confidence > b.confidence) return true;
    if (b.confidence > a.confidence) return false;
    if (a.event_time != b.event_time) return a.event_time > b.event_time;
    return a.id > b.id;
  });
  std::vector<int64_t> retired;
  for (size_t k = 1; k < order.size(); ++k) {
    if (same_group(order[k - 1].index, order[k].index)) retired.push_back(edges[order[k].index].id);
  }
  const uint64_t merged = retired.size();
  if (dry_run) return merged;
  // In id order, so the writes of a large store walk the table instead of jumping about it.
  std::sort(retired.begin(), retired.end());
  store::WriteBatch batch(store);
  for (int64_t id : retired) {
    TW_TRY(batch.run("UPDATE causal_edges SET valid_to = ?1 WHERE id = ?2 AND valid_to IS NULL",
                     [&](store::Statement& st) { st.bind(1, now).bind(2, id); }));
  }
  TW_TRY(batch.flush());
  return merged;
}

}  // namespace tarnwick::consolidate::stages
