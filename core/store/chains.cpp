#include "core/store/chains.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/text_scan.hpp"
#include "core/store/transaction.hpp"
#include "core/store/vector_cache.hpp"
#include "core/util/fnv.hpp"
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

// Backward: ?1 the LIKE pattern, ?2 the floor, ?3 the depth limit, ?4 the row budget, and for
// listed seeds ?5: a JSON array of the rowids of the chunks that may match (ascending, so the
// seeds come in the order of a full scan), or of the seed edges' ids in that order. The seed scan
// starts from the chunks, so the edge side is reached through its to_id index.
constexpr std::string_view kChunkSeeds =
    " FROM {chunks} CROSS JOIN causal_edges ce ON ce.to_id = c.id";
constexpr std::string_view kEdgeSeeds =
    " FROM json_each(?5) j CROSS JOIN causal_edges ce ON ce.id = j.value"
    " CROSS JOIN chunks c ON c.id = ce.to_id";
constexpr std::string_view kChainsOut =
    " SELECT path_json FROM chain WHERE depth >= 2"
    " ORDER BY depth DESC, chain_confidence DESC LIMIT {limit}";
constexpr std::string_view kRowsOut = " SELECT count(*) FROM chain";

std::string backward_sql(std::string_view seed_from, std::string_view out) {
  return fmt::format(
      fmt::runtime(
          "WITH RECURSIVE chain(node_id, path_json, depth, chain_confidence, visited) AS ("
          " SELECT ce.from_id, json_array({seed}), 1, ce.confidence,"
          "   char(31) || ce.to_id || char(31) || ce.from_id || char(31)" +
          std::string(seed_from) +
          " WHERE c.text LIKE ?1 AND ce.confidence >= ?2 AND ce.valid_to IS NULL"
          " UNION ALL"
          " SELECT ce2.from_id, json_insert(ch.path_json, '$[#]', {step}), ch.depth + 1,"
          "   ch.chain_confidence * ce2.confidence, ch.visited || ce2.from_id || char(31)"
          " FROM chain ch JOIN causal_edges ce2 ON ce2.to_id = ch.node_id"
          " WHERE ch.depth < ?3 AND ce2.confidence >= ?2"
          "   AND ch.chain_confidence * ce2.confidence >= ?2 AND ce2.valid_to IS NULL"
          "   AND instr(ch.visited, char(31) || ce2.from_id || char(31)) = 0"
          " ORDER BY 3 DESC LIMIT ?4)" +
          std::string(out)),
      fmt::arg("seed", hop_object("ce", "1")), fmt::arg("step", hop_object("ce2", "ch.depth + 1")),
      fmt::arg("limit", kMaxChains));
}

enum class BackwardSeeds { kScan, kByChunkRowids, kByEdgeIds };

const std::string& backward_sql_for(BackwardSeeds seeds, bool count_rows = false) {
  static const std::string scan = backward_sql(
      fmt::format(fmt::runtime(kChunkSeeds), fmt::arg("chunks", "chunks c")), kChainsOut);
  static const std::string by_rowids = backward_sql(
      fmt::format(fmt::runtime(kChunkSeeds), fmt::arg("chunks", kListedChunks)), kChainsOut);
  static const std::string by_edges = backward_sql(kEdgeSeeds, kChainsOut);
  static const std::string rows_by_edges = backward_sql(kEdgeSeeds, kRowsOut);
  switch (seeds) {
    case BackwardSeeds::kScan:
      return scan;
    case BackwardSeeds::kByChunkRowids:
      return by_rowids;
    case BackwardSeeds::kByEdgeIds:
      break;
  }
  return count_rows ? rows_by_edges : by_edges;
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

// Id seeds come in edge id order. The planner meets "from_id IN (…)" by walking every live edge
// through the valid_to index (which yields that order); the seeds' ids, gathered through the
// from_id index, give the same rows in the same order without that walk. `fast` picks the
// candidate list for text seeds and the gathered ids for id seeds.
const std::string& forward_sql_for(ForwardSeeds::Kind kind, bool fast) {
  static const std::string by_ids = forward_sql(
      "FROM causal_edges ce WHERE ce.id IN (SELECT e.id FROM causal_edges e"
      " WHERE e.from_id IN (SELECT value FROM json_each(?1)))");
  static const std::string by_ids_scan =
      forward_sql("FROM causal_edges ce WHERE ce.from_id IN (SELECT value FROM json_each(?1))");
  static const std::string by_text = forward_sql(
      "FROM chunks c CROSS JOIN causal_edges ce ON ce.from_id = c.id WHERE c.text LIKE ?1");
  static const std::string by_listed_text = forward_sql(
      fmt::format("FROM {} CROSS JOIN causal_edges ce ON ce.from_id = c.id WHERE c.text LIKE ?1",
                  kListedChunks));
  if (kind == ForwardSeeds::Kind::kDecisionIds) return fast ? by_ids : by_ids_scan;
  return fast ? by_listed_text : by_text;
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

// The chunks that a LIKE pattern may match, or absent when the plain scan should run instead: the
// pattern demands no ASCII literal, LIKE would refuse it as too long (callers match those with
// chunks_matching_like instead), or the copy cannot be read.
std::optional<ChunkMatches> candidate_chunks(const CausalStore& store, Connection& conn,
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
  return std::move(*matches);
}

std::string json_int_array(std::span<const int64_t> values) {
  std::string json;
  json.reserve(values.size() * 8 + 2);
  json.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) json.push_back(',');
    json.append(fmt::format_int(values[i]).str());
  }
  json.push_back(']');
  return json;
}

// The candidates as a JSON array of rowids, or absent when most chunks are candidates.
std::optional<std::string> listed_json(const std::optional<ChunkMatches>& matches) {
  if (!matches || matches->rowids.size() > matches->chunk_count / kListedShareDivisor) {
    return std::nullopt;
  }
  return json_int_array(matches->rowids);
}

// The chunk-first candidates of a text seed, as a JSON array (see listed_json).
std::optional<std::string> listed_candidates(const CausalStore& store, Connection& conn,
                                             std::string_view pattern) {
  return listed_json(candidate_chunks(store, conn, pattern));
}

uint64_t edge_row_hash(std::string_view from_id, std::string_view to_id) {
  return util::fnv1a64_update(util::fnv1a64_update(util::fnv1a64(from_id), "\x1f"), to_id);
}

// Which chunk id every edge leaves and enters (as chunk_id_hash), kept in step with the table the
// way the chunk text copy is: edges are only ever added, so new rows are those above the last id
// seen, and a last row that differs from the copy reloads it. A removed edge may linger, and two
// ids may share a hash, so the copy only ever proves that no edge enters a chunk.
struct EdgeEndsCopy {
  std::mutex mu;
  // Everything below is guarded by mu.
  bool built = false;
  std::vector<int64_t> edge_id;  // ascending
  std::vector<uint64_t> from_key;
  std::vector<uint64_t> row_hash;
  // The slots entering each to key, as a list through `next`: into[key] and next[slot] hold the
  // following slot plus one, 0 ending the list.
  std::unordered_map<uint64_t, uint32_t> into;
  std::vector<uint32_t> next;

  void clear() {
    built = false;
    edge_id.clear();
    from_key.clear();
    row_hash.clear();
    into.clear();
    next.clear();
  }

  // False when the slots no longer fit the lists' links.
  bool append(int64_t id, std::string_view from, std::string_view to) {
    if (edge_id.size() >= std::numeric_limits<uint32_t>::max() - 1) return false;
    const auto slot = static_cast<uint32_t>(edge_id.size());
    uint32_t& head = into[chunk_id_hash(to)];
    next.push_back(head);
    head = slot + 1;
    edge_id.push_back(id);
    from_key.push_back(chunk_id_hash(from));
    row_hash.push_back(edge_row_hash(from, to));
    return true;
  }
};

std::shared_ptr<EdgeEndsCopy> edge_ends_for(const CausalStore& store) {
  return store.pool->companion<EdgeEndsCopy>([] { return std::make_shared<EdgeEndsCopy>(); });
}

Status read_edges_after(Connection& conn, EdgeEndsCopy& copy, int64_t after) {
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn.prepare("SELECT id, from_id, to_id FROM causal_edges WHERE id > ?1 ORDER BY id"));
  stmt->bind(1, after);
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return ok_status();
    const std::string from(stmt->text_view_at(1));
    if (!copy.append(stmt->int64_at(0), from, stmt->text_view_at(2))) {
      return Error(ErrorCode::kInternal, "too many edges for the edge copy");
    }
  }
}

Status rebuild_edge_ends(Connection& conn, EdgeEndsCopy& copy) {
  copy.clear();
  if (auto read = read_edges_after(conn, copy, INT64_MIN); !read.ok()) {
    copy.clear();
    return read;
  }
  copy.built = true;
  return ok_status();
}

Result<std::optional<uint64_t>> edge_hash_at(Connection& conn, int64_t id) {
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn.prepare("SELECT from_id, to_id FROM causal_edges WHERE id = ?1"));
  stmt->bind(1, id);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return std::optional<uint64_t>();
  const std::string from(stmt->text_view_at(0));
  return std::optional<uint64_t>(edge_row_hash(from, stmt->text_view_at(1)));
}

// Brings the copy up to what `conn` reads (as the chunk text copy's catch_up does).
Status catch_up_edge_ends(Connection& conn, EdgeEndsCopy& copy) {
  if (!copy.built) return rebuild_edge_ends(conn, copy);
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT id, from_id, to_id FROM causal_edges "
                                              "ORDER BY id DESC LIMIT 1"));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return ok_status();  // no edge in this snapshot
  const int64_t tail = stmt->int64_at(0);
  const std::string from(stmt->text_view_at(1));
  const uint64_t tail_hash = edge_row_hash(from, stmt->text_view_at(2));
  stmt->reset();
  if (copy.edge_id.empty() || tail <= copy.edge_id.back()) {
    auto it = std::lower_bound(copy.edge_id.begin(), copy.edge_id.end(), tail);
    if (it == copy.edge_id.end() || *it != tail ||
        copy.row_hash[static_cast<size_t>(it - copy.edge_id.begin())] != tail_hash) {
      return rebuild_edge_ends(conn, copy);
    }
    return ok_status();
  }
  TW_ASSIGN_OR_RETURN(auto last, edge_hash_at(conn, copy.edge_id.back()));
  if (!last || *last != copy.row_hash.back()) return rebuild_edge_ends(conn, copy);
  if (auto read = read_edges_after(conn, copy, copy.edge_id.back()); !read.ok()) {
    copy.clear();
    return read;
  }
  return ok_status();
}

// A backward walk's seeds are the live edges entering a matching chunk; a seed has a next hop
// only if some edge enters the chunk it leaves. The copy splits the edges entering candidate
// chunks into those that may have a next hop and the rest.
struct ParentedSeeds {
  std::vector<int64_t> maybe;  // every seed with a next hop, perhaps with other edges
  size_t left_out = 0;         // at least the number of seeds left out of `maybe`
};

// Absent when the copy cannot be read.
std::optional<ParentedSeeds> parented_seeds(const CausalStore& store, Connection& conn,
                                            const ChunkMatches& matches) {
  const auto copy = edge_ends_for(store);
  std::lock_guard lock(copy->mu);
  if (auto st = catch_up_edge_ends(conn, *copy); !st.ok()) {
    log::warn("tarnwick::store", "edge copy unavailable; walking every seed",
              {{"error", st.error().to_string()}});
    return std::nullopt;
  }
  // A chunk replaced under its id may stand in the copy twice: its edges then count twice
  // among those left out (which only bounds them more loosely) and appear once in `maybe`.
  ParentedSeeds out;
  for (uint64_t key : matches.id_hashes) {
    auto entering = copy->into.find(key);
    if (entering == copy->into.end()) continue;
    for (uint32_t link = entering->second; link != 0; link = copy->next[link - 1]) {
      const uint32_t slot = link - 1;
      if (copy->into.count(copy->from_key[slot])) {
        out.maybe.push_back(copy->edge_id[slot]);
      } else {
        ++out.left_out;
      }
    }
  }
  std::sort(out.maybe.begin(), out.maybe.end());
  out.maybe.erase(std::unique(out.maybe.begin(), out.maybe.end()), out.maybe.end());
  return out;
}

// The seeds among `maybe`, in the order the chunk-first scan meets them.
constexpr std::string_view kOrderedSeedsSql =
    "SELECT ce.id FROM json_each(?3) j CROSS JOIN causal_edges ce ON ce.id = j.value"
    " CROSS JOIN chunks c ON c.id = ce.to_id"
    " WHERE c.text LIKE ?1 AND ce.confidence >= ?2 AND ce.valid_to IS NULL"
    " ORDER BY c.rowid, ce.id";

// The backward walk from the seeds that have a next hop, when it provably gives what the walk
// from every seed gives. The full walk meets each seed, then every row reached from it, before
// the next seed; leaving out the seeds that reach nothing drops single rows of depth 1 from that
// sequence, which the answer (chains of two hops or more) never shows, and keeps the order of the
// rest. Both give the same chains unless the row budget cuts the full walk, which it does not
// when the pruned walk stays within the budget less the seeds left out. Absent when that cannot
// be shown (the caller then walks every seed).
Result<std::optional<std::vector<Chain>>> pruned_cause_chains(const CausalStore& store,
                                                              Connection& conn,
                                                              const ChunkMatches& matches,
                                                              const std::string& pattern,
                                                              double floor, uint64_t depth,
                                                              int64_t budget) {
  using Out = std::optional<std::vector<Chain>>;
  const auto split = parented_seeds(store, conn, matches);
  if (!split) return Out();
  if (split->maybe.empty()) return Out(std::vector<Chain>{});
  if (split->left_out == 0 || split->left_out >= static_cast<uint64_t>(budget)) return Out();
  std::vector<int64_t> seeds;
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(kOrderedSeedsSql));
    stmt->bind(1, pattern).bind(2, floor).bind(3, json_int_array(split->maybe));
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return cte_query_failed(row.error());
      if (!*row) break;
      seeds.push_back(stmt->int64_at(0));
    }
  }
  if (seeds.empty()) return Out(std::vector<Chain>{});
  const int64_t room = budget - static_cast<int64_t>(split->left_out);
  const std::string ids = json_int_array(seeds);
  {
    TW_ASSIGN_OR_RETURN(auto count,
                        conn.prepare(backward_sql_for(BackwardSeeds::kByEdgeIds, true)));
    count->bind(1, pattern).bind(2, floor).bind(3, depth).bind(4, room + 1).bind(5, ids);
    auto row = count->step();
    if (!row.ok()) return cte_query_failed(row.error());
    const int64_t rows = *row ? count->int64_at(0) : room + 1;
    count->reset();
    if (rows > room) return Out();
  }
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(backward_sql_for(BackwardSeeds::kByEdgeIds)));
  stmt->bind(1, pattern).bind(2, floor).bind(3, depth).bind(4, budget).bind(5, ids);
  TW_ASSIGN_OR_RETURN(auto chains, run_walk(store, conn, *stmt));
  return Out(std::move(chains));
}

Result<std::vector<Chain>> cause_chains(const CausalStore& store, std::string_view outcome_text,
                                        uint64_t max_depth, double min_confidence, bool use_copy,
                                        int64_t budget) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  std::string pattern = like_contains(outcome_text);
  const double floor = clamp_min_confidence(min_confidence);
  const uint64_t depth = clamp_chain_depth(max_depth);
  // One read snapshot for the candidates, the walk and the hop texts.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  std::optional<ChunkMatches> matches;
  std::optional<std::string> listed;
  if (!like_accepts(*conn, pattern)) {
    // Longer than LIKE takes: the matching chunks are found with LIKE's rules here and listed;
    // the walk keeps a shorter pattern that admits all of them.
    TW_ASSIGN_OR_RETURN(auto exact, chunks_matching_like(store, *conn, pattern, use_copy));
    if (exact.rowids.empty()) return std::vector<Chain>{};
    listed = json_int_array(exact.rowids);
    if (use_copy) matches = std::move(exact);
    pattern = like_pattern_within(*conn, pattern);
  } else if (use_copy) {
    matches = candidate_chunks(store, *conn, pattern);
    listed = listed_json(matches);
  }
  if (matches) {
    TW_ASSIGN_OR_RETURN(auto pruned, pruned_cause_chains(store, *conn, *matches, pattern, floor,
                                                         depth, budget));
    if (pruned) return std::move(*pruned);
  }
  const auto seeds = listed ? BackwardSeeds::kByChunkRowids : BackwardSeeds::kScan;
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(backward_sql_for(seeds)));
  stmt->bind(1, pattern).bind(2, floor).bind(3, depth).bind(4, budget);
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
  if (seeds.kind == ForwardSeeds::Kind::kDecisionTextLike && !like_accepts(*conn, seed_value)) {
    // As for backward walks: matched here, listed, and walked with a pattern LIKE takes.
    TW_ASSIGN_OR_RETURN(auto exact, chunks_matching_like(store, *conn, seed_value, use_copy));
    if (exact.rowids.empty()) return std::vector<Chain>{};
    listed = json_int_array(exact.rowids);
    seed_value = like_pattern_within(*conn, seed_value);
  } else if (use_copy && seeds.kind == ForwardSeeds::Kind::kDecisionTextLike) {
    listed = listed_candidates(store, *conn, seed_value);
  }
  const bool fast = seeds.kind == ForwardSeeds::Kind::kDecisionIds ? use_copy : listed.has_value();
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(forward_sql_for(seeds.kind, fast)));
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
  return cause_chains(store, outcome_text, max_depth, min_confidence, true, kChainRowBudget);
}

Result<std::vector<Chain>> query_cause_chains_scan(const CausalStore& store,
                                                   std::string_view outcome_text,
                                                   uint64_t max_depth, double min_confidence) {
  return cause_chains(store, outcome_text, max_depth, min_confidence, false, kChainRowBudget);
}

Result<std::vector<Chain>> query_cause_chains_budget(const CausalStore& store,
                                                     std::string_view outcome_text,
                                                     uint64_t max_depth, double min_confidence,
                                                     int64_t row_budget, bool scan) {
  return cause_chains(store, outcome_text, max_depth, min_confidence, !scan, row_budget);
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

Status warm_edge_ends(const CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_deferred(*conn));
  const auto copy = edge_ends_for(store);
  std::lock_guard lock(copy->mu);
  return catch_up_edge_ends(*conn, *copy);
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
