#include "core/store/facts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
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

uint64_t term_hash(std::string_view token) { return std::hash<std::string_view>{}(token); }

// The distinct tokens of each fact's text with their counts, kept per store so a search does not
// tokenise every candidate again. An entry holds the key and value it was made from and counts
// only while the row still holds them, so a fact edited in place is tokenised afresh.
class FactTermCache {
 public:
  struct Terms {
    std::string key;
    std::string value;
    std::vector<std::pair<std::string, uint64_t>> terms;
    std::vector<uint64_t> hashes;  // term_hash of each term, in the same order
    uint64_t length = 0;           // tokens in the text, repeats included
  };

  static std::shared_ptr<FactTermCache> of(const CausalStore& store) {
    return store.pool->companion<FactTermCache>([] { return std::make_shared<FactTermCache>(); });
  }

  // Looks up the terms of the facts one scan reads, under one shared hold of the cache; what
  // it had to make goes into the cache when the reader ends. What it returns lives as long as
  // the reader.
  class Reader {
   public:
    explicit Reader(FactTermCache& cache) : cache_(cache), hold_(cache.mu_) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
      hold_.unlock();
      cache_.keep(made_);
    }

    // The terms of the fact `id` whose key and value are these.
    const Terms* terms_of(int64_t id, std::string_view key, std::string_view value) {
      auto it = cache_.map_.find(id);
      if (it != cache_.map_.end() && it->second->key == key && it->second->value == value) {
        return it->second.get();
      }
      made_.emplace_back(id, make(key, value));
      return made_.back().second.get();
    }

   private:
    FactTermCache& cache_;
    std::shared_lock<std::shared_mutex> hold_;
    std::vector<std::pair<int64_t, std::shared_ptr<const Terms>>> made_;
  };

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
    terms->hashes.reserve(terms->terms.size());
    for (const auto& [token, count] : terms->terms) terms->hashes.push_back(term_hash(token));
    return terms;
  }

  void keep(const std::vector<std::pair<int64_t, std::shared_ptr<const Terms>>>& made) {
    if (made.empty()) return;
    std::lock_guard lock(mu_);
    for (const auto& [id, terms] : made) {
      const size_t size = footprint(*terms);
      if (size > kMaxBytes / 16) continue;
      if (bytes_ + size > kMaxBytes) {
        map_.clear();
        bytes_ = 0;
      }
      auto [it, added] = map_.try_emplace(id, terms);
      if (!added) {
        bytes_ -= footprint(*it->second);
        it->second = terms;
      }
      bytes_ += size;
    }
  }

  static size_t footprint(const Terms& t) {
    size_t n = sizeof(Terms) + 64 + t.key.size() + t.value.size();
    for (const auto& [token, count] : t.terms) {
      n += sizeof(std::pair<std::string, uint64_t>) + sizeof(uint64_t) + token.size();
    }
    return n;
  }

  std::shared_mutex mu_;
  std::unordered_map<int64_t, std::shared_ptr<const Terms>> map_;  // guarded by mu_
  size_t bytes_ = 0;                                                 // guarded by mu_
};

// The query's distinct tokens, found by hash, and the positions at which each occurs.
class QueryTerms {
 public:
  explicit QueryTerms(const std::vector<std::string>& tokens) {
    size_t capacity = 16;
    while (capacity < 2 * tokens.size()) capacity *= 2;
    mask_ = capacity - 1;
    table_.assign(capacity, 0);
    std::vector<uint32_t> number(tokens.size());
    for (size_t q = 0; q < tokens.size(); ++q) {
      const uint64_t hash = term_hash(tokens[q]);
      size_t i = hash & mask_;
      for (;; i = (i + 1) & mask_) {
        const uint32_t entry = table_[i];
        if (entry == 0) {
          table_[i] = static_cast<uint32_t>(distinct_.size() + 1);
          number[q] = static_cast<uint32_t>(distinct_.size());
          distinct_.push_back({tokens[q], hash});
          break;
        }
        const Distinct& d = distinct_[entry - 1];
        if (d.hash == hash && d.text == tokens[q]) {
          number[q] = entry - 1;
          break;
        }
      }
    }
    // Positions grouped by token, ascending within each.
    starts_.assign(distinct_.size() + 1, 0);
    for (uint32_t n : number) ++starts_[n + 1];
    for (size_t d = 0; d < distinct_.size(); ++d) starts_[d + 1] += starts_[d];
    positions_.resize(tokens.size());
    std::vector<uint32_t> fill(starts_.begin(), starts_.end() - 1);
    for (size_t q = 0; q < tokens.size(); ++q) {
      positions_[fill[number[q]]++] = static_cast<uint32_t>(q);
    }
  }

  size_t size() const { return distinct_.size(); }
  std::string_view text(size_t d) const { return distinct_[d].text; }

  // The number of a distinct token, or -1 when the query does not hold it.
  int64_t find(std::string_view token, uint64_t hash) const {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint32_t entry = table_[i];
      if (entry == 0) return -1;
      const Distinct& d = distinct_[entry - 1];
      if (d.hash == hash && d.text == token) return entry - 1;
    }
  }

  std::span<const uint32_t> positions(size_t d) const {
    return {positions_.data() + starts_[d], positions_.data() + starts_[d + 1]};
  }

 private:
  struct Distinct {
    std::string_view text;
    uint64_t hash;
  };
  std::vector<Distinct> distinct_;
  std::vector<uint32_t> table_;  // 1 + a distinct token's number, 0 when empty
  size_t mask_ = 0;
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> positions_;
};

// A loaded fact that holds a query token: what its answer row needs besides key and value
// (which its cached terms hold), and where its matched terms lie in the match list.
struct MatchedFact {
  int64_t id;
  const FactTermCache::Terms* terms;  // lives as long as the scan's reader
  std::string scope;
  std::string source;
  double confidence;
  int64_t created_at;
  int64_t updated_at;
  uint64_t length;
  uint32_t first_match;
  uint32_t matches;
};

// A matched term of a fact: the query token's number and the term's count in the fact.
struct Match {
  uint32_t token;
  uint64_t count;
};

// Okapi constants in the forms bm25::score sums them, so the scores below are its own bits.
constexpr double kK1 = 1.2;
constexpr double kK1Plus1 = 2.2;
constexpr double kB = 0.75;
constexpr double kOneMinusB = 0.25;

// "10" sorts before "9": fact ids compared as their decimal texts, as document ids are.
bool id_text_less(int64_t a, int64_t b) {
  const fmt::format_int fa(a);
  const fmt::format_int fb(b);
  return std::string_view(fa.data(), fa.size()) < std::string_view(fb.data(), fb.size());
}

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

namespace {

Result<std::vector<FactRow>> ranked_facts(const CausalStore& store,
                                          const std::vector<std::string>& tokens,
                                          std::optional<std::string_view> scope, size_t limit,
                                          const std::function<bool(int64_t)>& ranked) {
  if (tokens.empty()) {
    // Nothing to match: only the plain search lists the most recent facts instead.
    if (ranked) return std::vector<FactRow>{};
    constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int64_t>::max());
    return list_valid_facts(store, scope, static_cast<int64_t>(std::min(limit, kMax)));
  }
  const QueryTerms query(tokens);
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
    for (size_t i = 0; i < query.size() && ids.size() <= kMaxIdsPerStatement; ++i) {
      posted->reset();
      posted->bind(1, query.text(i));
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
  // Only the query's tokens can score, so each fact's cached terms are matched against them
  // alone, and document frequencies are counted for them alone: the scores are those of a
  // BM25 index over every loaded fact. Only the facts holding a query token keep a row.
  const auto cache = FactTermCache::of(store);
  FactTermCache::Reader reader(*cache);
  std::vector<MatchedFact> matched;
  std::vector<Match> matches;
  std::vector<uint64_t> df(query.size(), 0);
  uint64_t documents = 0;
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
      const auto* terms = reader.terms_of(id, stmt->text_view_at(1), stmt->text_view_at(2));
      ++documents;
      total_tokens += terms->length;
      const auto first = static_cast<uint32_t>(matches.size());
      for (size_t t = 0; t < terms->terms.size(); ++t) {
        const int64_t token = query.find(terms->terms[t].first, terms->hashes[t]);
        if (token < 0) continue;
        matches.push_back({static_cast<uint32_t>(token), terms->terms[t].second});
        ++df[static_cast<size_t>(token)];
      }
      if (matches.size() == first) continue;
      MatchedFact fact{id,
                       terms,
                       std::string(stmt->text_view_at(3)),
                       std::string(stmt->text_view_at(4)),
                       stmt->column_type(5) == SQLITE_FLOAT
                           ? stmt->double_at(5)
                           : static_cast<double>(stmt->int64_at(5)),
                       stmt->int64_at(6),
                       stmt->int64_at(7),
                       terms->length,
                       first,
                       static_cast<uint32_t>(matches.size() - first)};
      matched.push_back(std::move(fact));
    }
  }
  if (matched.empty() || limit == 0) return std::vector<FactRow>{};

  const double n = static_cast<double>(documents);
  const double avg_doc_len = static_cast<double>(total_tokens) / n;
  std::vector<double> idf(query.size(), 0.0);
  for (size_t d = 0; d < query.size(); ++d) {
    if (df[d] == 0) continue;
    const double f = static_cast<double>(df[d]);
    idf[d] = std::log((n - f + 0.5) / (f + 0.5) + 1.0);
  }
  // Each fact's shares are summed in query order, a repeated token adding again at each of its
  // positions: the matched tokens' position lists are merged.
  struct Scored {
    size_t fact;
    double score;
  };
  std::vector<Scored> scored;
  std::vector<bm25::ShareRun> runs;
  for (size_t f = 0; f < matched.size(); ++f) {
    const MatchedFact& fact = matched[f];
    const double dl = static_cast<double>(fact.length);
    const double norm = kK1 * (kOneMinusB + kB * dl / avg_doc_len);
    runs.clear();
    for (uint32_t m = fact.first_match; m < fact.first_match + fact.matches; ++m) {
      const auto positions = query.positions(matches[m].token);
      const double tf = static_cast<double>(matches[m].count);
      runs.push_back({positions.data(), positions.data() + positions.size(),
                      tf * kK1Plus1 * idf[matches[m].token] / (tf + norm)});
    }
    const double total = bm25::sum_in_query_order(runs);
    if (total > 0.0 && (!ranked || ranked(fact.id))) scored.push_back({f, total});
  }

  const auto better = [&](const Scored& x, const Scored& y) {
    if (x.score != y.score) return x.score > y.score;
    return id_text_less(matched[x.fact].id, matched[y.fact].id);
  };
  const size_t keep = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                    scored.end(), better);
  std::vector<FactRow> out;
  out.reserve(keep);
  for (size_t k = 0; k < keep; ++k) {
    const MatchedFact& fact = matched[scored[k].fact];
    out.push_back(FactRow{fact.id, fact.terms->key, fact.terms->value, fact.scope, fact.source,
                          fact.confidence, fact.created_at, fact.updated_at});
  }
  return out;
}

}  // namespace

Result<std::vector<FactRow>> search_facts_bm25(const CausalStore& store,
                                               const std::vector<std::string>& tokens,
                                               std::optional<std::string_view> scope,
                                               size_t limit) {
  return ranked_facts(store, tokens, scope, limit, nullptr);
}

Result<std::vector<FactRow>> search_facts_bm25_among(const CausalStore& store,
                                                     std::string_view query,
                                                     std::optional<std::string_view> scope,
                                                     size_t limit,
                                                     const std::function<bool(int64_t)>& keep) {
  return ranked_facts(store, tokenizer::tokenize(query, true), scope, limit, keep);
}

}  // namespace tarnwick::store
