#include "core/store/chains.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/text_scan.hpp"
#include "core/store/transaction.hpp"
#include "core/store/vector_cache.hpp"
#include "core/util/log.hpp"

namespace tarnwick::store {

namespace {

// The path of a partial chain is a JSON array built by the database; `visited` lists the chunk
// ids on the path, each followed by U+001F, so a walk never steps onto a node it already holds.
constexpr std::string_view kHopObject =
    "json_object('hop', {depth}, 'edge_id', {e}.id, 'from_id', {e}.from_id, 'to_id', {e}.to_id, "
    "'rel', {e}.relation, 'conf', {e}.confidence, 'pol', {e}.outcome_polarity)";

std::string hop_object(std::string_view alias, std::string_view depth) {
  return fmt::format(fmt::runtime(kHopObject), fmt::arg("depth", depth), fmt::arg("e", alias));
}

// The candidate chunks of a text seed, driving the join in the order given.
constexpr std::string_view kListedChunks =
    "json_each(?5) j CROSS JOIN chunks c ON c.rowid = j.value";

// Backward: ?1 the LIKE pattern, ?2 the floor, ?3 the depth limit, ?4 the row budget, and with
// `listed`, ?5 a JSON array of the rowids of the chunks that may match (ascending, so the seeds
// come in the order of a full scan). The seed scan starts from the chunks, so the edge side is
// reached through its to_id index.
std::string backward_sql(bool listed) {
  return fmt::format(
      "WITH RECURSIVE chain(node_id, path_json, depth, chain_confidence, visited) AS ("
      " SELECT ce.from_id, json_array({seed}), 1, ce.confidence,"
      "   char(31) || ce.to_id || char(31) || ce.from_id || char(31)"
      " FROM {chunks} CROSS JOIN causal_edges ce ON ce.to_id = c.id"
      " WHERE c.text LIKE ?1 AND ce.confidence >= ?2 AND ce.valid_to IS NULL"
      " UNION ALL"
      " SELECT ce2.from_id, json_insert(ch.path_json, '$[#]', {step}), ch.depth + 1,"
      "   ch.chain_confidence * ce2.confidence, ch.visited || ce2.from_id || char(31)"
      " FROM chain ch JOIN causal_edges ce2 ON ce2.to_id = ch.node_id"
      " WHERE ch.depth < ?3 AND ce2.confidence >= ?2"
      "   AND ch.chain_confidence * ce2.confidence >= ?2 AND ce2.valid_to IS NULL"
      "   AND instr(ch.visited, char(31) || ce2.from_id || char(31)) = 0"
      " ORDER BY 3 DESC LIMIT ?4)"
      " SELECT path_json FROM chain WHERE depth >= 2"
      " ORDER BY depth DESC, chain_confidence DESC LIMIT {limit}",
      fmt::arg("seed", hop_object("ce", "1")), fmt::arg("step", hop_object("ce2", "ch.depth + 1")),
      fmt::arg("chunks", listed ? kListedChunks : std::string_view("chunks c")),
      fmt::arg("limit", kMaxChains));
}

const std::string& backward_sql_for(bool listed) {
  static const std::string scan = backward_sql(false);
  static const std::string by_rowids = backward_sql(true);
  return listed ? by_rowids : scan;
}

constexpr std::string_view kCausalOnly = "NOT IN ('co_occurrence', 'co-occurrence', 'no_effect')";

// Forward: ?1 the seed value, ?2 the floor, ?3 the depth limit, ?4 the row budget (and ?5 as
// backward for listed text seeds).
std::string forward_sql(std::string_view seed_from_where) {
  return fmt::format(
      "WITH RECURSIVE chain(node_id, path_json, depth, chain_confidence, visited) AS ("
      " SELECT ce.to_id, json_array({seed}), 1, ce.confidence,"
      "   char(31) || ce.from_id || char(31) || ce.to_id || char(31)"
      " {seed_from_where} AND ce.confidence >= ?2 AND ce.valid_to IS NULL"
      "   AND ce.relation {causal}"
      " UNION ALL"
      " SELECT ce2.to_id, json_insert(ch.path_json, '$[#]', {step}), ch.depth + 1,"
      "   ch.chain_confidence * ce2.confidence, ch.visited || ce2.to_id || char(31)"
      " FROM chain ch JOIN causal_edges ce2 ON ce2.from_id = ch.node_id"
      " WHERE ch.depth < ?3 AND ce2.confidence >= ?2"
      "   AND ch.chain_confidence * ce2.confidence >= ?2 AND ce2.valid_to IS NULL"
      "   AND ce2.relation {causal}"
      "   AND instr(ch.visited, char(31) || ce2.to_id || char(31)) = 0"
      " ORDER BY 3 DESC LIMIT ?4)"
      " SELECT path_json FROM chain WHERE depth >= 1"
      " ORDER BY depth DESC, chain_confidence DESC LIMIT {limit}",
      fmt::arg("seed", hop_object("ce", "1")), fmt::arg("step", hop_object("ce2", "ch.depth + 1")),
      fmt::arg("seed_from_where", seed_from_where), fmt::arg("causal", kCausalOnly),
      fmt::arg("limit", kMaxChains));
}

const std::string& forward_sql_for(ForwardSeeds::Kind kind, bool listed) {
  static const std::string by_ids =
      forward_sql("FROM causal_edges ce WHERE ce.from_id IN (SELECT value FROM json_each(?1))");
  static const std::string by_text = forward_sql(
      "FROM chunks c CROSS JOIN causal_edges ce ON ce.from_id = c.id WHERE c.text LIKE ?1");
  static const std::string by_listed_text = forward_sql(
      fmt::format("FROM {} CROSS JOIN causal_edges ce ON ce.from_id = c.id WHERE c.text LIKE ?1",
                  kListedChunks));
  if (kind == ForwardSeeds::Kind::kDecisionIds) return by_ids;
  return listed ? by_listed_text : by_text;
}

constexpr std::string_view kChunkTextSql = "SELECT text FROM chunks WHERE id = ?1";

Result<std::string> chunk_text(Connection& conn, std::string_view id) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kChunkTextSql));
  stmt->bind(1, id);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return Error(ErrorCode::kNotFound, "Query returned no rows");
  return stmt->get_text(0);
}

// Chunk texts looked up once per call: chains share most of their nodes.
class HopTexts {
 public:
  explicit HopTexts(Connection& conn) : conn_(conn) {}

  // Both texts, or both empty when either cannot be read.
  std::pair<std::string, std::string> get(const std::string& from_id, const std::string& to_id) {
    const auto* from = find(from_id);
    const auto* to = from ? find(to_id) : nullptr;
    if (!from || !to) return {};
    return {*from, *to};
  }

 private:
  const std::string* find(const std::string& id) {
    auto it = cache_.find(id);
    if (it == cache_.end()) {
      auto text = chunk_text(conn_, id);
      it = cache_
               .emplace(id, text.ok() ? std::optional<std::string>(std::move(*text)) : std::nullopt)
               .first;
    }
    return it->second ? &*it->second : nullptr;
  }

  Connection& conn_;
  std::unordered_map<std::string, std::optional<std::string>> cache_;
};

std::string json_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One path text read into hops; absent when it is not a JSON array.
std::optional<Chain> read_path(std::string_view path_json, HopTexts& texts) {
  auto path = nlohmann::json::parse(path_json, nullptr, false);
  if (!path.is_array()) return std::nullopt;
  Chain chain;
  double running = 1.0;
  for (const auto& el : path) {
    ChainHop hop;
    if (el.is_object()) {
      if (auto it = el.find("hop"); it != el.end()) {
        if (it->is_number_unsigned()) {
          hop.hop = it->get<uint64_t>();
        } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
          hop.hop = static_cast<uint64_t>(it->get<int64_t>());
        }
      }
      if (auto it = el.find("edge_id"); it != el.end()) {
        if (it->is_number_unsigned()) {
          auto v = it->get<uint64_t>();
          if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            hop.edge_id = static_cast<int64_t>(v);
          }
        } else if (it->is_number_integer()) {
          hop.edge_id = it->get<int64_t>();
        }
      }
      hop.from_id = json_text(el, "from_id");
      hop.to_id = json_text(el, "to_id");
      hop.relation = json_text(el, "rel");
      auto conf = el.find("conf");
      hop.confidence = conf != el.end() && conf->is_number() ? conf->get<double>() : 0.5;
      if (auto it = el.find("pol"); it != el.end() && it->is_string()) {
        hop.polarity = it->get<std::string>();
      }
    } else {
      hop.confidence = 0.5;
    }
    std::tie(hop.from_text, hop.to_text) = texts.get(hop.from_id, hop.to_id);
    running *= hop.confidence;
    hop.chain_confidence = running;
    chain.push_back(std::move(hop));
  }
  if (chain.empty()) return std::nullopt;
  return chain;
}

void note_chain_edges(const CausalStore& store, const std::vector<Chain>& chains) {
  std::vector<int64_t> ids;
  for (const auto& chain : chains) {
    for (const auto& hop : chain) ids.push_back(hop.edge_id);
  }
  store.note_access(ids);
}

// Runs a prepared walk on `conn`: every path text first, then the hops with their texts.
Result<std::vector<Chain>> run_walk(const CausalStore& store, Connection& conn, Statement& stmt) {
  std::vector<std::string> paths;
  for (;;) {
    auto row = stmt.step();
    if (!row.ok()) return cte_query_failed(row.error());
    if (!*row) break;
    auto text = stmt.get_text(0);
    if (!text.ok()) return cte_query_failed(text.error());
    paths.push_back(std::move(*text));
  }
  HopTexts texts(conn);
  std::vector<Chain> chains;
  for (const auto& p : paths) {
    if (auto chain = read_path(p, texts)) chains.push_back(std::move(*chain));
  }
  note_chain_edges(store, chains);
  return chains;
}

std::string like_contains(std::string_view text) { return fmt::format("%{}%", text); }

// Chunks with more candidates than this share of the copy are left to the plain scan, which
// then costs no more than looking each candidate up.
constexpr size_t kListedShareDivisor = 2;

// The rowids of the chunks that a LIKE pattern may match, as a JSON array, or absent when the
// plain scan should run instead: the pattern demands no ASCII literal, LIKE would refuse it as too
// long (the scan reports that), most chunks hold the literal, or the copy cannot be read.
std::optional<std::string> listed_candidates(const CausalStore& store, Connection& conn,
                                             std::string_view pattern) {
  const int max_pattern = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (pattern.size() > static_cast<size_t>(std::max(max_pattern, 0))) return std::nullopt;
  const std::string literal = like_literal_ascii(pattern);
  if (literal.empty()) return std::nullopt;
  auto matches = chunks_containing(store, conn, literal);
  if (!matches.ok()) {
    log::warn("tarnwick::store", "chunk text copy unavailable; scanning",
              {{"error", matches.error().to_string()}});
    return std::nullopt;
  }
  if (matches->rowids.size() > matches->chunk_count / kListedShareDivisor) return std::nullopt;
  std::string json;
  json.reserve(matches->rowids.size() * 8 + 2);
  json.push_back('[');
  for (size_t i = 0; i < matches->rowids.size(); ++i) {
    if (i) json.push_back(',');
    json.append(fmt::format_int(matches->rowids[i]).str());
  }
  json.push_back(']');
  return json;
}

Result<std::vector<Chain>> cause_chains(const CausalStore& store, std::string_view outcome_text,
                                        uint64_t max_depth, double min_confidence, bool use_copy) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  const std::string pattern = like_contains(outcome_text);
  // One read snapshot for the candidates, the walk and the hop texts.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  const auto listed =
      use_copy ? listed_candidates(store, *conn, pattern) : std::optional<std::string>();
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(backward_sql_for(listed.has_value())));
  stmt->bind(1, pattern)
      .bind(2, clamp_min_confidence(min_confidence))
      .bind(3, clamp_chain_depth(max_depth))
      .bind(4, kChainRowBudget);
  if (listed) stmt->bind(5, *listed);
  return run_walk(store, *conn, *stmt);
}

Result<std::vector<Chain>> forward_chains(const CausalStore& store, const ForwardSeeds& seeds,
                                          uint64_t max_depth, bool use_copy) {
  std::string seed_value;
  if (seeds.kind == ForwardSeeds::Kind::kDecisionIds) {
    seed_value =
        nlohmann::json(seeds.values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    if (seeds.values.size() != 1) {
      return Error(ErrorCode::kInvalidArgument, "a text seed takes exactly one pattern");
    }
    seed_value = seeds.values.front();
  }
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  std::optional<std::string> listed;
  if (use_copy && seeds.kind == ForwardSeeds::Kind::kDecisionTextLike) {
    listed = listed_candidates(store, *conn, seed_value);
  }
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(forward_sql_for(seeds.kind, listed.has_value())));
  stmt->bind(1, seed_value)
      .bind(2, kForwardMinConfidence)
      .bind(3, clamp_chain_depth(max_depth))
      .bind(4, kChainRowBudget);
  if (listed) stmt->bind(5, *listed);
  return run_walk(store, *conn, *stmt);
}

}  // namespace

uint64_t clamp_chain_depth(uint64_t max_depth) { return std::min(max_depth, kMaxChainDepth); }

double clamp_min_confidence(double min_confidence) {
  if (std::isnan(min_confidence)) return 0.0;
  return std::clamp(min_confidence, 0.0, 1.0);
}

Result<std::pair<std::string, std::string>> hop_end_texts(Connection& conn,
                                                          std::string_view from_id,
                                                          std::string_view to_id) {
  TW_ASSIGN_OR_RETURN(auto from_text, chunk_text(conn, from_id));
  TW_ASSIGN_OR_RETURN(auto to_text, chunk_text(conn, to_id));
  return std::make_pair(std::move(from_text), std::move(to_text));
}

Result<std::vector<Chain>> query_cause_chains(const CausalStore& store,
                                              std::string_view outcome_text, uint64_t max_depth,
                                              double min_confidence) {
  return cause_chains(store, outcome_text, max_depth, min_confidence, true);
}

Result<std::vector<Chain>> query_cause_chains_scan(const CausalStore& store,
                                                   std::string_view outcome_text,
                                                   uint64_t max_depth, double min_confidence) {
  return cause_chains(store, outcome_text, max_depth, min_confidence, false);
}

Result<std::vector<Chain>> query_forward_chains(const CausalStore& store, const ForwardSeeds& seeds,
                                                uint64_t max_depth) {
  return forward_chains(store, seeds, max_depth, true);
}

Result<std::vector<Chain>> query_forward_chains_scan(const CausalStore& store,
                                                     const ForwardSeeds& seeds,
                                                     uint64_t max_depth) {
  return forward_chains(store, seeds, max_depth, false);
}

Result<std::vector<Chain>> forward_chains_from_decisions(const CausalStore& store,
                                                         std::span<const std::string> decision_ids,
                                                         uint64_t max_depth) {
  if (decision_ids.empty()) return std::vector<Chain>{};
  ForwardSeeds seeds{ForwardSeeds::Kind::kDecisionIds,
                     std::vector<std::string>(decision_ids.begin(), decision_ids.end())};
  return query_forward_chains(store, seeds, max_depth);
}

Result<std::vector<retrieval::EdgeHit>> semantic_search_edges(const CausalStore& store,
                                                              std::span<const float> query,
                                                              size_t limit) {
  if (limit == 0) return std::vector<retrieval::EdgeHit>{};
  TW_ASSIGN_OR_RETURN(auto set, VectorCache::of(store)->live_edges());
  const size_t n = set->size();
  std::vector<const CachedVector*> vectors;
  vectors.reserve(n);
  for (const auto& v : *set) vectors.push_back(v.get());
  const std::vector<double> scores = set->score_all(query);

  // Best first; equal scores by id (the copies are ascending by id); NaN after every number.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  auto better = [&](size_t a, size_t b) {
    const double sa = scores[a], sb = scores[b];
    const bool na = std::isnan(sa), nb = std::isnan(sb);
    if (na != nb) return nb;
    if (!na && sa != sb) return sa > sb;
    return a < b;
  };

  static const std::string kRowsSql = fmt::format(
      "SELECT {}{}WHERE ce.id IN (SELECT value FROM json_each(?1)) "
      "AND ce.valid_to IS NULL",
      EDGE_COLUMNS, EDGE_FROM);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  std::vector<retrieval::EdgeHit> hits;
  size_t pos = 0;
  // Candidates are read back in batches: an edge retired since the copies were taken, or whose
  // chunk row is missing, gives way to the next candidate.
  while (hits.size() < limit && pos < n) {
    const size_t batch = std::min(limit - hits.size(), n - pos);
    std::partial_sort(order.begin() + static_cast<std::ptrdiff_t>(pos),
                      order.begin() + static_cast<std::ptrdiff_t>(pos + batch), order.end(),
                      better);
    nlohmann::json ids = nlohmann::json::array();
    for (size_t i = pos; i < pos + batch; ++i) ids.push_back(vectors[order[i]]->id);
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kRowsSql));
    stmt->bind(1, ids.dump());
    std::unordered_map<int64_t, EdgeRow> rows;
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return query_failed(row.error());
      if (!*row) break;
      auto edge = read_edge_row(*stmt);
      if (!edge.ok()) return query_failed(edge.error());
      int64_t id = edge->id;
      rows.emplace(id, std::move(*edge));
    }
    for (size_t i = pos; i < pos + batch; ++i) {
      auto it = rows.find(vectors[order[i]]->id);
      if (it == rows.end()) continue;
      hits.push_back({std::move(it->second), scores[order[i]]});
    }
    pos += batch;
  }
  std::vector<int64_t> ids;
  ids.reserve(hits.size());
  for (const auto& h : hits) ids.push_back(h.edge.id);
  store.note_access(ids);
  return hits;
}

}  // namespace tarnwick::store
