#include "core/store/facts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/bm25/bm25.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/store/errors.hpp"
#include "core/store/in_list.hpp"
#include "core/store/token_index.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"

namespace tarnwick::store {

namespace {

constexpr size_t kMaxIdsPerStatement = 900;

constexpr std::string_view kFactSelect =
    "SELECT id, key, value, scope, source, confidence, created_at, updated_at\n"
    "             FROM agent_facts WHERE valid_to IS NULL";

// "fact:<decimal id>" with an optional sign, fitting a signed 64-bit integer.
std::optional<int64_t> fact_id_of(std::string_view chunk_id) {
  constexpr std::string_view kPrefix = "fact:";
  if (chunk_id.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = chunk_id.substr(kPrefix.size());
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return std::nullopt;
  }
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return id;
}

std::string document_text(std::string_view key, std::string_view value) {
  std::string text(key);
  std::replace(text.begin(), text.end(), '_', ' ');
  text += ' ';
  text += value;
  return text;
}

// The column types read_fact_row accepts.
bool well_typed(const Statement& r) {
  const auto type = [&](int i) { return r.column_type(i); };
  return type(0) == SQLITE_INTEGER && type(1) == SQLITE_TEXT && type(2) == SQLITE_TEXT &&
         type(3) == SQLITE_TEXT && type(4) == SQLITE_TEXT &&
         (type(5) == SQLITE_FLOAT || type(5) == SQLITE_INTEGER) && type(6) == SQLITE_INTEGER &&
         type(7) == SQLITE_INTEGER;
}

// The distinct tokens of each fact's text with their counts, kept per store so a search does not
// tokenise every candidate again. An entry holds the key and value it was made from and counts
// only while the row still holds them, so a fact edited in place is tokenised afresh.
class FactTermCache {
 public:
  struct Terms {
    std::string key;
    std::string value;
    std::vector<std::pair<std::string, uint64_t>> terms;
    uint64_t length = 0;  // tokens in the text, repeats included
  };

  static std::shared_ptr<FactTermCache> of(const CausalStore& store) {
    return store.pool->companion<FactTermCache>([] { return std::make_shared<FactTermCache>(); });
  }

  // The terms of the fact `id` whose key and value are these.
  std::shared_ptr<const Terms> terms_of(int64_t id, std::string_view key, std::string_view value) {
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(id);
      if (it != map_.end() && it->second->key == key && it->second->value == value) {
        return it->second;
      }
    }
    auto made = make(key, value);
    const size_t size = footprint(*made);
    if (size > kMaxBytes / 16) return made;
    std::lock_guard lock(mu_);
    if (bytes_ + size > kMaxBytes) {
      map_.clear();
      bytes_ = 0;
    }
    auto [it, added] = map_.try_emplace(id, made);
    if (!added) {
      bytes_ -= footprint(*it->second);
      it->second = made;
    }
    bytes_ += size;
    return made;
  }

 private:
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  static std::shared_ptr<const Terms> make(std::string_view key, std::string_view value) {
    auto terms = std::make_shared<Terms>();
    terms->key = key;
    terms->value = value;
    auto tokens = tokenizer::tokenize(document_text(key, value), true);
    terms->length = tokens.size();
    std::unordered_map<std::string, uint64_t> tf;
    for (auto& t : tokens) ++tf[std::move(t)];
    terms->terms.assign(std::make_move_iterator(tf.begin()), std::make_move_iterator(tf.end()));
    return terms;
  }

  static size_t footprint(const Terms& t) {
    size_t n = sizeof(Terms) + 64 + t.key.size() + t.value.size();
    for (const auto& [token, count] : t.terms) {
      n += sizeof(std::pair<std::string, uint64_t>) + token.size();
    }
    return n;
  }

  std::mutex mu_;
  std::unordered_map<int64_t, std::shared_ptr<const Terms>> map_;  // guarded by mu_
  size_t bytes_ = 0;                                                 // guarded by mu_
};

}  // namespace

Result<FactRow> read_fact_row(const Statement& r) {
  FactRow f;
  TW_ASSIGN_OR_RETURN(f.id, r.get_int64(0));
  TW_ASSIGN_OR_RETURN(f.key, r.get_text(1));
  TW_ASSIGN_OR_RETURN(f.value, r.get_text(2));
  TW_ASSIGN_OR_RETURN(f.scope, r.get_text(3));
  TW_ASSIGN_OR_RETURN(f.source, r.get_text(4));
  TW_ASSIGN_OR_RETURN(f.confidence, r.get_double(5));
  TW_ASSIGN_OR_RETURN(f.created_at, r.get_int64(6));
  TW_ASSIGN_OR_RETURN(f.updated_at, r.get_int64(7));
  return f;
}

Result<std::vector<FactRow>> collect_fact_rows(Statement& stmt) {
  std::vector<FactRow> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    TW_ASSIGN_OR_RETURN(FactRow fact, read_fact_row(stmt));
    out.push_back(std::move(fact));
  }
}

Result<int64_t> record_fact(const CausalStore& store, std::string_view key, std::string_view value,
                            double confidence, std::string_view scope, std::string_view source) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  // The fact and its postings commit together: one commit instead of one per posting, and no
  // fact is left in the store without its postings.
  TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_immediate(*conn));
  int64_t now = clock::now_unix();
  confidence = std::clamp(confidence, 0.0, 1.0);
  {
    TW_ASSIGN_OR_RETURN(
        auto upsert,
        conn->prepare("INSERT INTO agent_facts (key, value, scope, source, confidence, created_at,"
                      " updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)"
                      " ON CONFLICT(key, value, scope) DO UPDATE SET updated_at = excluded.updated_at,"
                      " confidence = excluded.confidence, source = excluded.source,"
                      " valid_to = NULL, superseded_by = NULL"));
    upsert->bind(1, key).bind(2, value).bind(3, scope).bind(4, source).bind(5, confidence).bind(6, now);
    TW_TRY(upsert->run());
  }
  int64_t id = 0;
  {
    TW_ASSIGN_OR_RETURN(
        auto read_back,
        conn->prepare("SELECT id FROM agent_facts WHERE key = ?1 AND value = ?2 AND scope = ?3"));
    read_back->bind(1, key).bind(2, value).bind(3, scope);
    TW_ASSIGN_OR_RETURN(bool row, read_back->step());
    if (!row) return db_error("Query returned no rows");
    TW_ASSIGN_OR_RETURN(id, read_back->get_int64(0));
  }
  TW_TRY(index_chunk(*conn, fmt::format("fact:{}", id), fmt::format("{} {}", key, value)));
  TW_TRY(tx.commit());
  return id;
}

Result<std::vector<FactRow>> list_valid_facts(const CausalStore& store,
                                              std::optional<std::string_view> scope,
                                              int64_t limit) {
  static const std::string kAll = fmt::format("{} ORDER BY updated_at DESC LIMIT ?", kFactSelect);
  static const std::string kScoped =
      fmt::format("{} AND scope = ? ORDER BY updated_at DESC LIMIT ?", kFactSelect);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(scope ? kScoped : kAll));
  int next = 1;
  if (scope) stmt->bind(next++, *scope);
  stmt->bind(next, limit);
  return collect_fact_rows(*stmt);
}

Result<bool> invalidate_fact(const CausalStore& store, int64_t id) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("UPDATE agent_facts SET valid_to = ?1 WHERE id = ?2 AND valid_to IS NULL"));
  stmt->bind(1, clock::now_unix()).bind(2, id);
  TW_TRY(stmt->run());
  return conn->changes() > 0;
}

Result<std::vector<FactRow>> search_facts_bm25(const CausalStore& store, std::string_view query,
                                               std::optional<std::string_view> scope,
                                               size_t limit) {
  return search_facts_bm25(store, tokenizer::tokenize(query, true), scope, limit);
}

Result<std::vector<FactRow>> search_facts_bm25(const CausalStore& store,
                                               const std::vector<std::string>& tokens,
                                               std::optional<std::string_view> scope,
                                               size_t limit) {
  if (tokens.empty()) {
    constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int64_t>::max());
    return list_valid_facts(store, scope, static_cast<int64_t>(std::min(limit, kMax)));
  }
  std::vector<std::string_view> distinct;
  std::unordered_set<std::string_view> query_terms;
  query_terms.reserve(tokens.size());
  for (const auto& t : tokens) {
    if (query_terms.insert(t).second) distinct.push_back(t);
  }
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));

  std::vector<int64_t> ids;
  {
    // The ids that start with "fact:", as a range on the (token, chunk_id) key instead of a
    // filter over every posting of a common token; token by token, so a long query stops
    // reading once past kMaxIdsPerStatement, where every live fact is read anyway.
    TW_ASSIGN_OR_RETURN(auto posted, conn->prepare("SELECT chunk_id FROM bm25_index WHERE token = "
                                                   "?1 AND chunk_id >= 'fact:' AND chunk_id < "
                                                   "'fact;'"));
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < distinct.size() && ids.size() <= kMaxIdsPerStatement; ++i) {
      posted->reset();
      posted->bind(1, distinct[i]);
      while (ids.size() <= kMaxIdsPerStatement) {
        auto row = posted->step();
        if (!row.ok()) return index_query_failed(row.error());
        if (!*row) break;
        auto chunk_id = posted->get_text(0);
        if (!chunk_id.ok()) return index_query_failed(chunk_id.error());
        if (!seen.insert(*chunk_id).second) continue;
        if (auto id = fact_id_of(*chunk_id)) ids.push_back(*id);
      }
    }
    posted->reset();
  }

  // The candidates go in as one JSON array, so the statement text stays the same from call to
  // call and is compiled once per connection.
  const bool listed = !ids.empty() && ids.size() <= kMaxIdsPerStatement;
  std::string sql(kFactSelect);
  if (listed) sql += " AND id IN (SELECT value FROM json_each(?))";
  if (scope) sql += " AND scope = ?";
  sql += " ORDER BY id";
  // Only the query's tokens can score, so each document keeps just those of its terms, and
  // document frequencies are counted for them alone: the scores are those of the full index.
  // Only the facts holding a query token are read in full; the others cannot score.
  const auto cache = FactTermCache::of(store);
  std::vector<FactRow> facts;
  bm25::Bm25Index index;
  uint64_t total_tokens = 0;
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(sql));
    int next = 1;
    if (listed) stmt->bind(next++, nlohmann::json(ids).dump());
    if (scope) stmt->bind(next, *scope);
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      if (!well_typed(*stmt)) {
        TW_ASSIGN_OR_RETURN(FactRow unreadable, read_fact_row(*stmt));  // fails with its error
        (void)unreadable;
      }
      const int64_t id = stmt->int64_at(0);
      const auto terms = cache->terms_of(id, stmt->text_view_at(1), stmt->text_view_at(2));
      std::unordered_map<std::string, uint64_t> tf;
      for (const auto& [token, count] : terms->terms) {
        if (!query_terms.count(token)) continue;
        tf.emplace(token, count);
        ++index.doc_freqs[token];
      }
      index.doc_lengths.push_back(terms->length);
      total_tokens += terms->length;
      if (tf.empty()) {
        index.doc_ids.emplace_back();  // never scored, so never compared
      } else {
        TW_ASSIGN_OR_RETURN(FactRow fact, read_fact_row(*stmt));
        index.doc_ids.push_back(std::to_string(id));
        facts.push_back(std::move(fact));
      }
      index.documents.push_back(std::move(tf));
    }
  }
  const size_t documents = index.documents.size();
  index.avg_doc_len = documents == 0 ? 0.0
                                     : static_cast<double>(total_tokens) /
                                           static_cast<double>(documents);

  auto hits = bm25::score(index, tokens, limit);
  std::unordered_map<int64_t, const FactRow*> by_id;
  for (const auto& fact : facts) by_id.emplace(fact.id, &fact);
  std::vector<FactRow> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    auto it = by_id.find(std::stoll(hit.doc_id));
    if (it != by_id.end()) out.push_back(*it->second);
  }
  return out;
}

}  // namespace tarnwick::store
