// Hybrid retrieval's token-overlap seeds: the chunks (and live facts) of the token index that
// share the most distinct tokens with the query.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/retrieval/bound_lists.hpp"
#include "core/retrieval/hybrid.hpp"
#include "core/store/transaction.hpp"
#include "core/util/distinct.hpp"

namespace tarnwick::retrieval {

namespace {

// Postings read per statement run: short lists come in one run, long ones in pages as needed;
// a list read through page after page gets pages twice as long each time, up to kMaxPage.
constexpr int64_t kPage = 64;
constexpr int64_t kMaxPage = 1024;

// One token's postings in chunk-id order, read a page at a time through statements shared by
// every cursor of the query (each run is finished before the next starts).
class PostingCursor {
 public:
  PostingCursor(store::Statement* from, store::Statement* after, std::string token)
      : from_(from), after_(after), token_(std::move(token)) {}

  bool done() const { return at_ >= page_.size(); }
  const std::string& id() const { return page_[at_]; }

  Status start() { return fetch(*from_, ""); }
  Status next() {
    if (++at_ < page_.size() || !more_) return ok_status();
    page_size_ = std::min(2 * page_size_, kMaxPage);
    return fetch(*after_, page_.back());
  }
  // Positions on the first posting whose chunk id is at least `target`.
  Status advance_to(const std::string& target) {
    if (done() || id() >= target) return ok_status();
    if (target <= page_.back() || !more_) {
      at_ = static_cast<size_t>(
          std::lower_bound(page_.begin() + static_cast<std::ptrdiff_t>(at_), page_.end(), target) -
          page_.begin());
      return ok_status();
    }
    return fetch(*from_, target);
  }

 private:
  Status fetch(store::Statement& stmt, const std::string& bound) {
    std::string key = bound;  // `bound` may be an element of page_
    stmt.reset();
    stmt.bind(1, token_).bind(2, key).bind(3, page_size_);
    page_.clear();
    at_ = 0;
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      if (stmt.column_type(0) != SQLITE_TEXT) {
        TW_ASSIGN_OR_RETURN(auto id, stmt.get_text(0));
        page_.push_back(std::move(id));
      } else {
        page_.emplace_back(stmt.text_view_at(0));
      }
    }
    stmt.reset();
    more_ = static_cast<int64_t>(page_.size()) == page_size_;
    return ok_status();
  }

  store::Statement* from_;
  store::Statement* after_;
  std::string token_;
  std::vector<std::string> page_;
  size_t at_ = 0;
  int64_t page_size_ = kPage;
  bool more_ = false;  // postings may follow the page
};

// The query's distinct tokens in the order of first use, as views into `tokens`.
std::vector<std::string_view> distinct_tokens(const std::vector<std::string>& tokens) {
  return util::distinct_in_order(std::vector<std::string_view>(tokens.begin(), tokens.end()));
}

// A chunk id that matches LIKE 'fact:%' (ASCII letters in either case) may stand for a fact.
bool may_name_fact(std::string_view id) {
  constexpr std::string_view kPrefix = "fact:";
  if (id.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

// Eight bytes of an id from `from` on as a big-endian number (zero-padded): ordering by the
// numbers of bytes 0-7 and 8-15, then by the whole id, is the byte order of the ids.
uint64_t prefix_key(const std::string& id, size_t from) {
  uint64_t key = 0;
  for (size_t i = from; i < from + 8; ++i) {
    key = (key << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return key;
}

constexpr size_t kKeyBytes = 16;

struct Entry {
  uint64_t key;
  uint64_t key2;
  const std::string* id;  // the cursor's current id
  PostingCursor* cursor;
};

// Orders a min-heap of cursors by their current chunk id, mostly without reaching the cursor.
// Ids of at most kKeyBytes bytes with equal numbers differ only in trailing zero bytes, so the
// shorter one comes first.
bool later(const Entry& a, const Entry& b) {
  if (a.key != b.key) return a.key > b.key;
  if (a.key2 != b.key2) return a.key2 > b.key2;
  if (a.id->size() <= kKeyBytes && b.id->size() <= kKeyBytes) return a.id->size() > b.id->size();
  return *a.id > *b.id;
}

bool same_id(const Entry& a, const Entry& b) {
  if (a.key != b.key || a.key2 != b.key2) return false;
  if (a.id->size() <= kKeyBytes && b.id->size() <= kKeyBytes) return a.id->size() == b.id->size();
  return *a.id == *b.id;
}

// The hash of a chunk id. An id of up to 16 bytes (as chunk ids are) is read as two words that
// together cover every byte, and mixed with its length: a fraction of the general string hash,
// which cost about as much as the rest of adding a posting. Longer ids take the general hash.
uint64_t id_hash(std::string_view id) {
  const char* s = id.data();
  const size_t n = id.size();
  uint64_t a = 0;
  uint64_t b = 0;
  if (n > 16) return std::hash<std::string_view>{}(id);
  if (n >= 8) {
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x = 0;
    uint32_t y = 0;
    std::memcpy(&x, s, 4);
    std::memcpy(&y, s + n - 4, 4);
    a = x;
    b = y;
  } else {
    for (size_t i = 0; i < n; ++i) a = (a << 8) | static_cast<unsigned char>(s[i]);
  }
  uint64_t h = (a ^ 0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
  h ^= (b + n) * 0x94d049bb133111ebULL;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h;
}

// Chunk ids and how many of the query's tokens each holds. Postings are first spread over a few
// partitions by the hash of their id (each written in sequence), then each partition is counted
// in a table small enough to stay in cache: a table over every id at once would miss the cache
// on nearly every posting, and many partitions would have every posting written to a line of
// its own. Clearing keeps the buffers' capacity for the next query.
class OverlapCounts {
 public:
  struct Counted {
    std::string_view id;
    uint32_t count;
  };

  OverlapCounts() : parts_(kParts) {}

  void add(std::string_view id) {
    const uint64_t h = id_hash(id);
    Part& p = parts_[h >> (64 - kPartBits)];
    p.postings.push_back(Posting{h, static_cast<uint32_t>(p.bytes.size()),
                                 static_cast<uint32_t>(id.size())});
    p.bytes.append(id);
  }

  // Counts what was added: afterwards counted() holds every id once with its count, in no
  // particular order, as views into this object.
  void count() {
    out_.clear();
    for (const Part& p : parts_) {
      if (p.postings.empty()) continue;
      size_t size = 16;
      while (size < 2 * p.postings.size()) size *= 2;
      slots_.assign(size, 0);  // index into `out_` + 1, 0 when empty
      hashes_.clear();
      const size_t first = out_.size();
      for (const Posting& posting : p.postings) {
        const std::string_view id(p.bytes.data() + posting.at, posting.size);
        size_t at = posting.hash & (size - 1);
        for (;;) {
          const uint32_t i = slots_[at];
          if (i == 0) {
            slots_[at] = static_cast<uint32_t>(out_.size() - first + 1);
            out_.push_back(Counted{id, 1});
            hashes_.push_back(posting.hash);
            break;
          }
          if (hashes_[i - 1] == posting.hash && out_[first + i - 1].id == id) {
            ++out_[first + i - 1].count;
            break;
          }
          at = (at + 1) & (size - 1);
        }
      }
    }
  }

  const std::vector<Counted>& counted() const { return out_; }

  void clear() {
    for (Part& p : parts_) {
      p.postings.clear();
      p.bytes.clear();
    }
    out_.clear();
  }

  size_t capacity_bytes() const {
    size_t bytes = out_.capacity() * sizeof(Counted) + slots_.capacity() * sizeof(uint32_t) +
                   hashes_.capacity() * sizeof(uint64_t);
    for (const Part& p : parts_) {
      bytes += p.postings.capacity() * sizeof(Posting) + p.bytes.capacity();
    }
    return bytes;
  }

 private:
  static constexpr int kPartBits = 4;
  static constexpr size_t kParts = size_t{1} << kPartBits;

  struct Posting {
    uint64_t hash;
    uint32_t at;  // offset of the id in the part's bytes
    uint32_t size;
  };
  struct Part {
    std::vector<Posting> postings;
    std::string bytes;
  };
  std::vector<Part> parts_;
  std::vector<Counted> out_;
  std::vector<uint32_t> slots_;
  std::vector<uint64_t> hashes_;
};

// Counting buffers kept for the next long query. Memory fresh from the system costs a page fault
// on first touch of every 4 KiB, and a 3,000-token query fills megabytes: paid on every query, the
// faults cost about a third of the counting. A few buffers of bounded size are kept for the
// process; a query that finds none (or grew one past the bound) uses and frees its own.
class KeptCounts {
 public:
  KeptCounts() {
    Pool& pool = the_pool();
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      counts_ = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  ~KeptCounts() {
    if (!counts_ || counts_->capacity_bytes() > kKeptBytes) return;
    counts_->clear();
    Pool& pool = the_pool();
    std::lock_guard lock(pool.mu);
    if (pool.free.size() < kKeptBuffers) pool.free.push_back(std::move(counts_));
  }
  KeptCounts(const KeptCounts&) = delete;
  KeptCounts& operator=(const KeptCounts&) = delete;

  // Empty buffers, kept or new.
  OverlapCounts& get() {
    if (!counts_) counts_ = std::make_unique<OverlapCounts>();
    return *counts_;
  }

 private:
  static constexpr size_t kKeptBuffers = 2;
  static constexpr size_t kKeptBytes = size_t{24} << 20;

  struct Pool {
    std::mutex mu;
    std::vector<std::unique_ptr<OverlapCounts>> free;
  };
  // Never destroyed, so a thread still counting at exit finds it intact.
  static Pool& the_pool() {
    static Pool* pool = new Pool;
    return *pool;
  }

  std::unique_ptr<OverlapCounts> counts_;
};

// A token's postings from (or after) a chunk id, a page at a time.
constexpr std::string_view kPostingsFromSql =
    "SELECT chunk_id FROM bm25_index WHERE token = ?1 AND chunk_id >= ?2 ORDER BY chunk_id "
    "LIMIT ?3";
constexpr std::string_view kPostingsAfterSql =
    "SELECT chunk_id FROM bm25_index WHERE token = ?1 AND chunk_id > ?2 ORDER BY chunk_id "
    "LIMIT ?3";
// Whether a fact's posting counts: its fact is live (and of the scope); no row when missing.
constexpr std::string_view kFactCountsSql =
    "SELECT valid_to IS NULL AND (?2 IS NULL OR scope = ?2) FROM agent_facts "
    "WHERE ?1 LIKE 'fact:%' AND id = CAST(substr(?1, 6) AS INTEGER)";

// From this many distinct tokens on, counting every posting costs less than merging the lists:
// the merge pays a heap step over all the lists for each posting it reads.
constexpr size_t kCountFrom = 256;

// Counting reads every posting of each token through an aggregate of ours that adds each chunk
// id to the counts from inside the statement: handing every row back through a step cost more
// than the counting itself.
constexpr const char* kCountPostingsFunction = "tw_count_postings";
// Tokens per run of the counting statement; a last, shorter batch binds NULL for the rest, and a
// NULL token matches no posting. One run per batch spares a reset, binds and a step per token.
constexpr size_t kCountBatch = 128;

const std::string& count_postings_sql() {
  static const std::string sql = [] {
    std::string marks;
    for (size_t i = 0; i < kCountBatch; ++i) marks += i ? ",?" : "?";
    return "SELECT tw_count_postings(chunk_id) FROM bm25_index WHERE token IN (" + marks + ")";
  }();
  return sql;
}

struct PostingSink {
  OverlapCounts* counts = nullptr;
  bool utf8 = false;      // the database keeps text in UTF-8: its bytes are the ids as text
  bool non_text = false;  // an id that is not text was met
};

// Where the aggregate adds the postings it is given: set by the thread that steps the statement
// (SQLite calls the aggregate on that thread, inside the step) for as long as it counts.
thread_local PostingSink* t_sink = nullptr;

class SinkInUse {
 public:
  explicit SinkInUse(PostingSink& sink) { t_sink = &sink; }
  ~SinkInUse() { t_sink = nullptr; }
  SinkInUse(const SinkInUse&) = delete;
  SinkInUse& operator=(const SinkInUse&) = delete;
};

void count_postings_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  PostingSink* sink = t_sink;
  if (sink == nullptr) {
    sqlite3_result_error(ctx, "tw_count_postings: no counts to add to", -1);
    return;
  }
  if (sink->non_text) return;
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sink->non_text = true;
    return;
  }
  const void* data = sink->utf8 ? sqlite3_value_blob(argv[0]) : sqlite3_value_text(argv[0]);
  const int size = sqlite3_value_bytes(argv[0]);
  // The bytes of an empty text may come back null; converted text only when memory ran out.
  if (data == nullptr && (size > 0 || !sink->utf8)) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  try {
    sink->counts->add(size > 0 ? std::string_view(static_cast<const char*>(data),
                                                  static_cast<size_t>(size))
                               : std::string_view());
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

void count_postings_final(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

// The counting statement; the aggregate is made known to the connection the first time.
Result<store::CachedStatement> count_postings_statement(store::Connection& conn) {
  if (auto stmt = conn.prepare(count_postings_sql()); stmt.ok()) return stmt;
  const int rc = sqlite3_create_function_v2(conn.handle(), kCountPostingsFunction, 1,
                                            SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr,
                                            count_postings_step, count_postings_final, nullptr);
  if (rc != SQLITE_OK) return store::db_error(conn.handle(), rc);
  return conn.prepare(count_postings_sql());
}

// Whether the database keeps its text in UTF-8, as every store this program makes does.
Result<bool> stores_utf8(store::Connection& conn) {
  TW_ASSIGN_OR_RETURN(auto encoding, conn.prepare("PRAGMA encoding"));
  TW_ASSIGN_OR_RETURN(bool row, encoding->step());
  const bool utf8 = row && encoding->column_type(0) == SQLITE_TEXT &&
                    encoding->text_view_at(0) == "UTF-8";
  encoding->reset();
  return utf8;
}

// The same ranking as the merge below, found by reading every posting of the tokens and counting
// per chunk. Empty (not failed) when an id is not text, so that the merge decides what to do.
Result<std::optional<std::vector<std::string>>> seeds_by_counting(
    store::Connection& conn, const std::vector<std::string_view>& distinct,
    const std::function<Result<bool>(const std::string&)>& qualifies, size_t limit) {
  TW_ASSIGN_OR_RETURN(auto all, count_postings_statement(conn));
  KeptCounts kept;
  OverlapCounts& counts = kept.get();
  PostingSink sink;
  sink.counts = &counts;
  TW_ASSIGN_OR_RETURN(sink.utf8, stores_utf8(conn));
  const SinkInUse in_use(sink);
  // In byte order, each seek lands near the last one.
  std::vector<std::string_view> order = distinct;
  std::sort(order.begin(), order.end());
  for (size_t at = 0; at < order.size(); at += kCountBatch) {
    all->reset();
    for (size_t i = 0; i < kCountBatch; ++i) {
      const int param = static_cast<int>(i) + 1;
      if (at + i < order.size()) {
        all->bind(param, order[at + i]);
      } else {
        all->bind_null(param);
      }
    }
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, all->step());
      if (!row) break;
    }
    if (sink.non_text) {
      all->reset();
      return std::optional<std::vector<std::string>>();
    }
  }
  all->reset();

  // Bands of equal counts from the highest down, each in id order, until `limit` qualify. The
  // bands that can hold the rest are gathered in one pass over the counts, mostly just the top.
  counts.count();
  const auto& counted = counts.counted();
  uint32_t top = 0;
  for (const auto& c : counted) top = std::max(top, c.count);
  std::vector<size_t> in_band(static_cast<size_t>(top) + 1, 0);
  for (const auto& c : counted) ++in_band[c.count];
  std::vector<OverlapCounts::Counted> picked;
  std::vector<std::string> ids;
  std::string id;
  // Bands [lower, upper) are gathered next.
  for (uint32_t upper = top + 1; upper > 1 && ids.size() < limit;) {
    const size_t need = limit - ids.size();
    size_t held = 0;
    uint32_t lower = upper;
    while (lower > 1 && held < need) held += in_band[--lower];
    picked.clear();
    for (const auto& c : counted) {
      if (c.count >= lower && c.count < upper) picked.push_back(c);
    }
    std::sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.id < b.id;
    });
    for (const auto& c : picked) {
      id.assign(c.id);
      TW_ASSIGN_OR_RETURN(bool ok, qualifies(id));
      if (!ok) continue;
      ids.push_back(id);
      if (ids.size() == limit) break;
    }
    upper = lower;
  }
  return std::optional<std::vector<std::string>>(std::move(ids));
}

}  // namespace

// The ranking is that of grouping every posting of the tokens by chunk and counting distinct
// tokens, but it reads only what can still reach the top: postings come in chunk-id order, so a
// later chunk displaces the weakest kept one only with strictly more shared tokens, and chunks
// below the pivot (the id the needed number of token lists can still share) are skipped by seeks.
// With thousands of lists the heap costs more than reading everything, so such queries count.
Result<std::vector<std::string>> token_overlap_seeds(const store::CausalStore& store,
                                                     const std::vector<std::string>& tokens,
                                                     std::optional<std::string_view> scope,
                                                     size_t limit) {
  std::vector<std::string> ids;
  const auto distinct = distinct_tokens(tokens);
  if (distinct.empty() || limit == 0) return ids;
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  // One snapshot for every cursor and fact lookup, as one statement would have.
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_deferred(*conn));
  TW_ASSIGN_OR_RETURN(auto from, conn->prepare(kPostingsFromSql));
  TW_ASSIGN_OR_RETURN(auto after, conn->prepare(kPostingsAfterSql));
  // A fact posting counts while its fact is missing, or live (and of the scope).
  TW_ASSIGN_OR_RETURN(auto fact, conn->prepare(kFactCountsSql));
  const auto counts = [&](const std::string& id) -> Result<bool> {
    if (!may_name_fact(id)) return true;
    fact->reset();
    fact->bind(1, id).bind(2, scope);
    TW_ASSIGN_OR_RETURN(bool row, fact->step());
    return !row || (!fact->is_null(0) && fact->int64_at(0) != 0);
  };
  if (distinct.size() >= kCountFrom) {
    TW_ASSIGN_OR_RETURN(auto counted, seeds_by_counting(*conn, distinct, counts, limit));
    if (counted) {
      tx.rollback();
      return std::move(*counted);
    }
  }

  std::vector<PostingCursor> cursors;
  cursors.reserve(distinct.size());
  std::vector<Entry> heap;  // the cursors not yet run out, smallest chunk id on top
  const auto push = [&](PostingCursor* c) {
    if (c->done()) return;
    const std::string& id = c->id();
    heap.push_back(Entry{prefix_key(id, 0), prefix_key(id, 8), &id, c});
    std::push_heap(heap.begin(), heap.end(), later);
  };
  const auto pop = [&] {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Entry e = heap.back();
    heap.pop_back();
    return e;
  };
  for (const auto& token : distinct) {
    cursors.emplace_back(&*from, &*after, std::string(token));
    TW_TRY(cursors.back().start());
  }
  for (auto& c : cursors) push(&c);

  struct Kept {
    size_t overlap;
    std::string id;
  };
  std::vector<Kept> kept;  // most shared tokens first, then by id; at most limit
  std::vector<Entry> taken;
  for (;;) {
    const size_t need = kept.size() < limit ? 1 : kept.back().overlap + 1;
    if (need > heap.size()) break;
    // The need - 1 smallest come off the heap; the pivot is the id now on top. Its cursor does
    // not move before the pivot has been used, so the pivot is read in place.
    taken.clear();
    for (size_t i = 0; i + 1 < need; ++i) taken.push_back(pop());
    const Entry top = heap.front();
    const std::string& pivot = *top.id;
    if (!taken.empty() && !same_id(taken.front(), top)) {
      // The lists ahead of the pivot cannot share a chunk below it with enough others.
      for (const Entry& e : taken) {
        TW_TRY(e.cursor->advance_to(pivot));
        push(e.cursor);
      }
      continue;
    }
    // Every list holding the pivot sits on it, so the count is exact.
    while (!heap.empty() && same_id(heap.front(), top)) taken.push_back(pop());
    const size_t overlap = taken.size();
    TW_ASSIGN_OR_RETURN(bool qualifies, counts(pivot));
    if (qualifies) {
      auto at = std::find_if(kept.begin(), kept.end(),
                             [&](const Kept& k) { return k.overlap < overlap; });
      kept.insert(at, Kept{overlap, pivot});
      if (kept.size() > limit) kept.pop_back();
    }
    for (const Entry& e : taken) {
      TW_TRY(e.cursor->next());
      push(e.cursor);
    }
  }
  tx.rollback();
  for (auto& k : kept) ids.push_back(std::move(k.id));
  return ids;
}

// Every chunk sharing a token counts alike here, so the postings are read token by token only
// until `limit` distinct qualifying ids have been seen.
Result<size_t> token_overlap_seed_count(const store::CausalStore& store,
                                        const std::vector<std::string>& tokens,
                                        std::optional<std::string_view> scope, size_t limit) {
  const auto distinct = distinct_tokens(tokens);
  if (distinct.empty() || limit == 0) return size_t{0};
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin_deferred(*conn));
  TW_ASSIGN_OR_RETURN(auto from, conn->prepare(kPostingsFromSql));
  TW_ASSIGN_OR_RETURN(auto after, conn->prepare(kPostingsAfterSql));
  TW_ASSIGN_OR_RETURN(auto fact, conn->prepare(kFactCountsSql));
  std::unordered_set<std::string> seen;
  size_t found = 0;
  for (const auto& token : distinct) {
    PostingCursor cursor(&*from, &*after, std::string(token));
    TW_TRY(cursor.start());
    while (!cursor.done()) {
      const bool fresh = seen.insert(cursor.id()).second;
      bool qualifies = fresh;
      if (fresh && may_name_fact(cursor.id())) {
        fact->reset();
        fact->bind(1, cursor.id()).bind(2, scope);
        TW_ASSIGN_OR_RETURN(bool row, fact->step());
        qualifies = !row || (!fact->is_null(0) && fact->int64_at(0) != 0);
      }
      if (qualifies && ++found == limit) return found;
      TW_TRY(cursor.next());
    }
  }
  return found;
}

}  // namespace tarnwick::retrieval
