#include "core/consolidate/stages/q_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/hippocampus/graph.hpp"
#include "core/hippocampus/load_sql.hpp"
#include "core/hippocampus/token_links.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/store/transaction.hpp"

namespace tarnwick::consolidate::stages {
namespace {

namespace load_sql = hippocampus::load_sql;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// The graph loader's own queries (hippocampus::load_sql), plus the edges in table order.
constexpr std::string_view kEdgesInTableOrderSql =
    "SELECT id, from_id, to_id, relation, confidence, valid_to, task_tag, event_time FROM "
    "causal_edges";

struct Link {
  uint32_t from = 0;
  uint32_t to = 0;
  bool active = true;
};

// A causal edge naming an id no node had when it was read; a node loaded later may take it.
struct LateLink {
  std::string from;
  std::string to;
  bool active = true;
};

struct Loader {
  explicit Loader(QGraph::IdMap& id_map) : ids(id_map) {}

  QGraph::IdMap& ids;
  std::vector<float> q;
  std::vector<uint32_t> taken_over;  // the node loaded later under the same id, or kNone
  size_t chunks = 0;                 // nodes below this are the chunk rows
  std::vector<std::optional<std::string>> chunk_tag;
  std::vector<uint8_t> chunk_node;  // per chunk row: its id reads as a chunk node's
  std::string chunk_texts;
  std::vector<size_t> chunk_text_end;
  std::vector<std::pair<uint32_t, std::string>> facts;  // node, "{key}: {value}"
  std::vector<std::string> fact_scopes;
  std::vector<Link> links;
  std::vector<LateLink> late;

  uint32_t add(std::string id, float q_value) {
    const auto index = static_cast<uint32_t>(q.size());
    q.push_back(q_value);
    taken_over.push_back(kNone);
    auto [it, added] = ids.try_emplace(std::move(id), index);
    if (!added) {
      taken_over[it->second] = index;
      it->second = index;
    }
    return index;
  }
  uint32_t node(std::string_view id) const {
    auto it = ids.find(id);
    return it == ids.end() ? kNone : it->second;
  }
  // The node that holds `node`'s id once everything is loaded.
  uint32_t settled(uint32_t node) const {
    while (taken_over[node] != kNone) node = taken_over[node];
    return node;
  }
};

Status load_chunks(store::Connection& conn, Loader& l) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(load_sql::kChunks));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(std::string id, stmt->get_text(0));
    if (stmt->column_type(1) != SQLITE_TEXT) return stmt->get_text(1).error();
    const std::string_view text = stmt->text_view_at(1);
    TW_ASSIGN_OR_RETURN(int64_t created_at, stmt->get_int64(2));
    (void)created_at;
    TW_ASSIGN_OR_RETURN(double q, stmt->get_double(3));
    l.chunk_node.push_back(hippocampus::is_chunk_node_id(id) ? 1 : 0);
    l.add(std::move(id), static_cast<float>(q));
    l.chunk_texts += text;
    l.chunk_text_end.push_back(l.chunk_texts.size());
  }
  l.chunks = l.q.size();
  l.chunk_tag.resize(l.chunks);
  return ok_status();
}

// What an edge does to its ends in event-time order: the first tagged edge names a chunk's task,
// and a cause still at the default q-value takes the first confidence that differs from it.
struct EdgeEffect {
  int64_t event_time = 0;
  int64_t id = 0;
  uint32_t from = kNone;
  uint32_t to = kNone;
  uint32_t tag = kNone;  // into the tag list
  float weight = 0.0f;
};

// Reads one row of the edge query (the loader's columns, checked as it checks them); its link
// goes straight to the list, since link order does not matter.
Result<EdgeEffect> read_edge(store::Statement& stmt, Loader& l,
                             std::unordered_map<std::string, uint32_t>& tag_ids,
                             std::vector<std::string>& tags) {
  EdgeEffect e;
  TW_ASSIGN_OR_RETURN(e.id, stmt.get_int64(0));
  for (int text_column : {1, 2, 3}) {
    if (stmt.column_type(text_column) != SQLITE_TEXT) return stmt.get_text(text_column).error();
  }
  const std::string_view from_id = stmt.text_view_at(1);
  const std::string_view to_id = stmt.text_view_at(2);
  TW_ASSIGN_OR_RETURN(double confidence, stmt.get_double(4));
  const bool active = stmt.is_null(5);
  TW_ASSIGN_OR_RETURN(std::optional<std::string> tag, stmt.get_opt_text(6));
  e.weight = static_cast<float>(confidence);
  e.from = l.node(from_id);
  e.to = l.node(to_id);
  if (tag) {
    auto [it, added] = tag_ids.try_emplace(*tag, static_cast<uint32_t>(tags.size()));
    if (added) tags.push_back(std::move(*tag));
    e.tag = it->second;
  }
  if (e.from != kNone && e.to != kNone) {
    l.links.push_back({e.from, e.to, active});
  } else {
    l.late.push_back({std::string(from_id), std::string(to_id), active});
  }
  return e;
}

// The index the loader's edge query walks. Walking it visits the table in random order, slow
// on a large store; the same order is (event_time, id) while every time is an integer, so the
// table is read in its own order and sorted here.
constexpr std::string_view kEventTimeIndexSql =
    "CREATE INDEX idx_causal_event_time ON causal_edges(event_time)";

Result<bool> edges_sortable(store::Connection& conn) {
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name "
                                   "= 'idx_causal_event_time' AND tbl_name = 'causal_edges'"));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  return row && stmt->column_type(0) == SQLITE_TEXT && stmt->text_view_at(0) == kEventTimeIndexSql;
}

Status load_causal_edges(store::Connection& conn, Loader& l) {
  std::unordered_map<std::string, uint32_t> tag_ids;
  std::vector<std::string> tags;
  std::vector<EdgeEffect> effects;
  const size_t links_before = l.links.size();
  TW_ASSIGN_OR_RETURN(bool sortable, edges_sortable(conn));
  if (sortable) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kEdgesInTableOrderSql));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(EdgeEffect e, read_edge(*stmt, l, tag_ids, tags));
      if (stmt->column_type(7) != SQLITE_INTEGER) {
        sortable = false;
        break;
      }
      e.event_time = stmt->int64_at(7);
      effects.push_back(e);
    }
  }
  if (sortable) {
    std::sort(effects.begin(), effects.end(), [](const EdgeEffect& a, const EdgeEffect& b) {
      return a.event_time != b.event_time ? a.event_time < b.event_time : a.id < b.id;
    });
  } else {
    effects.clear();
    l.links.resize(links_before);
    l.late.clear();
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(load_sql::kEdges));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(EdgeEffect e, read_edge(*stmt, l, tag_ids, tags));
      effects.push_back(e);
    }
  }
  for (const EdgeEffect& e : effects) {
    if (e.tag != kNone) {
      if (e.from != kNone && !l.chunk_tag[e.from]) l.chunk_tag[e.from] = tags[e.tag];
      if (e.to != kNone && !l.chunk_tag[e.to]) l.chunk_tag[e.to] = tags[e.tag];
    }
    if (e.from != kNone && l.q[e.from] == 0.5f) l.q[e.from] = e.weight;
  }
  return ok_status();
}

Status load_facts(store::Connection& conn, Loader& l) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(load_sql::kFacts));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return ok_status();
    TW_ASSIGN_OR_RETURN(int64_t id, stmt->get_int64(0));
    TW_ASSIGN_OR_RETURN(std::string key, stmt->get_text(1));
    TW_ASSIGN_OR_RETURN(std::string value, stmt->get_text(2));
    TW_ASSIGN_OR_RETURN(std::string scope, stmt->get_text(3));
    TW_ASSIGN_OR_RETURN(double confidence, stmt->get_double(4));
    const auto weight = static_cast<float>(confidence);
    std::string hub_id = fmt::format("scope:{}", scope);
    uint32_t hub = l.node(hub_id);
    if (hub == kNone) hub = l.add(std::move(hub_id), 0.5f);
    const uint32_t fact = l.add(fmt::format("fact:{}", id), weight);
    l.facts.emplace_back(fact, fmt::format("{}: {}", key, value));
    l.fact_scopes.push_back(std::move(scope));
    l.links.push_back({hub, fact, true});
  }
}

Status load_links(store::Connection& conn, Loader& l, std::string_view table,
                  std::string_view sql) {
  TW_ASSIGN_OR_RETURN(bool exists, load_sql::table_exists(conn, table));
  if (!exists) return ok_status();
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(sql));
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return ok_status();
    TW_ASSIGN_OR_RETURN(std::string from_id, stmt->get_text(0));
    TW_ASSIGN_OR_RETURN(std::string to_id, stmt->get_text(1));
    TW_ASSIGN_OR_RETURN(double weight, stmt->get_double(2));
    (void)weight;
    const uint32_t from = l.node(from_id);
    const uint32_t to = l.node(to_id);
    if (from == kNone || to == kNone) continue;
    l.links.push_back({from, to, true});
  }
}

bool ascii_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The links look only at lists of at most 20 chunks; a longer one need only stay longer.
constexpr size_t kPostingsKept = 1024;

// The fact-to-chunk links the loader adds by shared uncommon words, both ways. Only the words
// of facts are ever looked up, so only their postings are made.
void link_facts(Loader& l) {
  if (l.facts.empty()) return;
  std::unordered_map<std::string, uint32_t, QGraph::TextHash, std::equal_to<>> wanted;
  for (const auto& [node, text] : l.facts) {
    for (std::string& t : tokenizer::tokenize(text, false)) {
      wanted.try_emplace(std::move(t), static_cast<uint32_t>(wanted.size()));
    }
  }
  std::vector<std::vector<uint32_t>> lists(wanted.size());
  auto post = [&](std::string_view token, uint32_t chunk) {
    auto it = wanted.find(token);
    if (it == wanted.end()) return;
    std::vector<uint32_t>& list = lists[it->second];
    if (list.size() <= kPostingsKept && (list.empty() || list.back() != chunk)) {
      list.push_back(chunk);
    }
  };
  std::string lowered;
  size_t begin = 0;
  for (uint32_t c = 0; c < l.chunks; ++c) {
    const size_t end = l.chunk_text_end[c];
    const std::string_view text(l.chunk_texts.data() + begin, end - begin);
    begin = end;
    // A chunk row whose id reads as a fact or scope id is no chunk node.
    if (!l.chunk_node[c]) continue;
    if (std::any_of(text.begin(), text.end(), [](char ch) { return (ch & 0x80) != 0; })) {
      for (const std::string& token : tokenizer::tokenize(text, false)) post(token, c);
      continue;
    }
    // ASCII text: its tokens are its letter-and-digit runs, lower-cased, stop words left out
    // (no fact token is one).
    for (size_t i = 0; i < text.size();) {
      while (i < text.size() && !ascii_word_char(text[i])) ++i;
      lowered.clear();
      while (i < text.size() && ascii_word_char(text[i])) {
        const char ch = text[i++];
        lowered.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
      }
      if (!lowered.empty()) post(lowered, c);
    }
  }
  hippocampus::TokenPostings postings;
  for (auto& [token, index] : wanted) {
    if (!lists[index].empty()) postings.emplace(token, std::move(lists[index]));
  }
  auto tag_of = [&l](uint32_t c) -> const std::string* {
    return l.chunk_tag[c] ? &*l.chunk_tag[c] : nullptr;
  };
  for (size_t f = 0; f < l.facts.size(); ++f) {
    const uint32_t fact = l.facts[f].first;
    for (const auto& link :
         hippocampus::rank_token_links(l.facts[f].second, l.fact_scopes[f], postings, tag_of)) {
      l.links.push_back({fact, link.chunk, true});
      l.links.push_back({link.chunk, fact, true});
    }
  }
}

}  // namespace

Result<QGraph> QGraph::load(const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_deferred(conn.conn()));
  QGraph g;
  Loader l(g.ids_);
  TW_TRY(load_chunks(conn.conn(), l));
  TW_TRY(load_causal_edges(conn.conn(), l));
  TW_TRY(load_facts(conn.conn(), l));
  TW_TRY(load_links(conn.conn(), l, "meta_causal_edges", load_sql::kMeta));
  TW_TRY(load_links(conn.conn(), l, "cooccurrence_edges", load_sql::kCooccurrence));
  link_facts(l);
  TW_TRY(tx.commit());

  // Links name ids; each end is the node that holds the id once all are loaded.
  const size_t n = l.q.size();
  std::vector<Link> links;
  links.reserve(l.links.size() + l.late.size());
  for (const Link& k : l.links) links.push_back({l.settled(k.from), l.settled(k.to), k.active});
  for (const LateLink& k : l.late) {
    const uint32_t from = l.node(k.from);
    const uint32_t to = l.node(k.to);
    if (from != kNone && to != kNone) links.push_back({from, to, k.active});
  }
  g.row_.assign(n + 1, 0);
  for (const Link& k : links) ++g.row_[k.from + 1];
  for (size_t u = 0; u < n; ++u) g.row_[u + 1] += g.row_[u];
  g.targets_.resize(links.size());
  g.active_.resize(links.size());
  std::vector<uint32_t> cursor(g.row_.begin(), g.row_.end() - 1);
  for (const Link& k : links) {
    const uint32_t p = cursor[k.from]++;
    g.targets_[p] = k.to;
    g.active_[p] = k.active ? 1 : 0;
  }
  g.q_values_ = std::move(l.q);
  return g;
}

const uint32_t* QGraph::find(std::string_view id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? nullptr : &it->second;
}

bool QGraph::update_q_value(std::string_view id, float alpha, float gamma) {
  const uint32_t* node = find(id);
  if (!node) return false;
  const float q = q_values_[*node];
  float w = 0.0f;
  for (uint32_t p = row_[*node]; p < row_[*node + 1]; ++p) {
    if (!active_[p]) continue;
    const float target = q_values_[targets_[p]];
    if (!std::isnan(target)) w = std::max(w, target);
  }
  const float updated = q + alpha * (1.0f + gamma * w - q);
  q_values_[*node] = std::min(1.0f, std::max(0.0f, updated));
  return true;
}

Status QGraph::persist(const store::CausalStore& store) const {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_immediate(conn.conn()));
  // Rows are written in table order: on a large store, writes in hash order each land on a
  // different page.
  std::vector<std::pair<int64_t, uint32_t>> rows;  // rowid, node
  {
    TW_ASSIGN_OR_RETURN(auto scan, conn->prepare("SELECT rowid, id FROM chunks ORDER BY rowid"));
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, scan->step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(int64_t rowid, scan->get_int64(0));
      const std::string_view id = scan->text_view_at(1);
      if (!hippocampus::is_chunk_node_id(id)) continue;
      if (const uint32_t* node = find(id)) rows.emplace_back(rowid, *node);
    }
  }
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("UPDATE chunks SET q_value = ?1 WHERE rowid = ?2"));
  for (const auto& [rowid, node] : rows) {
    stmt->bind(1, static_cast<double>(q_values_[node])).bind(2, rowid);
    TW_TRY(stmt->run());
    stmt->reset();
  }
  return tx.commit();
}

}  // namespace tarnwick::consolidate::stages
