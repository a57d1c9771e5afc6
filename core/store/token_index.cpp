#include "core/store/token_index.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/patterns/tokenizer.hpp"
#include "core/util/distinct.hpp"
#include "core/util/start_thread.hpp"

namespace tarnwick::store {

namespace {

// The distinct tokens as a JSON array, in the order of first use; nullopt when a token holds a
// byte that JSON would have to escape (a quote, a backslash, a control character) or that is not
// ASCII. SQLite's JSON reader passes every other byte through as it is.
std::optional<std::string> plain_json_array(const std::vector<std::string_view>& tokens) {
  std::string out = "[";
  for (std::string_view token : tokens) {
    for (unsigned char c : token) {
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return std::nullopt;
    }
    if (out.size() > 1) out += ',';
    out += '"';
    out += token;
    out += '"';
  }
  out += ']';
  return out;
}

// Rows of one statement when a long text is posted inside a transaction.
constexpr size_t kTextRowsPerStatement = 64;

std::string insert_postings_sql(size_t rows);

Status bind_static(Connection& conn, Statement& stmt, int param, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt.get(), param, text.data(), text.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
  return rc == SQLITE_OK ? ok_status() : db_error(conn.handle(), rc);
}

}  // namespace

Status index_chunk(Connection& conn, std::string_view key, std::string_view text) {
  auto tokens = tokenizer::tokenize(text, true);
  if (tokens.empty()) return ok_status();
  // A repeated token would only be ignored; each is written once, in the order of first use.
  const std::vector<std::string_view> distinct =
      util::distinct_in_order(std::vector<std::string_view>(tokens.begin(), tokens.end()));
  // One statement posts them all, row after row in array order, as one statement per token
  // would; it spares each posting a statement's start, its cursors and its bindings.
  if (distinct.size() > 1) {
    if (auto array = plain_json_array(distinct)) {
      TW_ASSIGN_OR_RETURN(auto all,
                          conn.prepare("INSERT OR IGNORE INTO bm25_index (token, chunk_id) "
                                       "SELECT value, ?2 FROM json_each(?1)"));
      all->bind(1, *array).bind(2, key);
      return all->run();
    }
  }
  size_t at = 0;
  // A text whose tokens JSON would have to escape: inside a transaction a long one goes in many
  // rows a statement, in the same order, so the rows and their row ids are those of one row a
  // statement. A failing row also undoes the rows before it in its statement, which the
  // caller's rollback undoes anyway; outside a transaction each posting stays its own
  // statement. The tokens and the key outlive each step and are bound in place.
  if (!conn.autocommit() && distinct.size() >= kTextRowsPerStatement) {
    TW_ASSIGN_OR_RETURN(auto many, conn.prepare(insert_postings_sql(kTextRowsPerStatement)));
    for (; at + kTextRowsPerStatement <= distinct.size(); at += kTextRowsPerStatement) {
      for (size_t i = 0; i < kTextRowsPerStatement; ++i) {
        const int param = static_cast<int>(2 * i + 1);
        TW_TRY(bind_static(conn, *many, param, distinct[at + i]));
        TW_TRY(bind_static(conn, *many, param + 1, key));
      }
      TW_TRY(many->run());
      many->reset();
    }
  }
  if (at == distinct.size()) return ok_status();
  TW_ASSIGN_OR_RETURN(
      auto stmt, conn.prepare("INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?1, ?2)"));
  for (; at < distinct.size(); ++at) {
    stmt->bind(1, distinct[at]).bind(2, key);
    TW_TRY(stmt->run());
    stmt->reset();
  }
  return ok_status();
}

namespace {

// Below this many new postings the by-chunk index is kept up to date row by row.
constexpr size_t kBulkPostings = 20000;

// A bulk load inside a transaction drops the by-chunk index of the postings and returns the
// statement that builds it again: postings written in token order land at random places of that
// index, and one sorted build costs far less than as many scattered inserts. The drop and the
// build share the caller's transaction, so a failure or rollback restores the index as it was.
// Nothing is dropped outside a transaction, for a small load, or when the load is small next to
// the postings already stored.
Result<std::optional<std::string>> defer_chunk_index(Connection& conn, size_t incoming) {
  if (conn.autocommit() || incoming < kBulkPostings) return std::optional<std::string>();
  TW_ASSIGN_OR_RETURN(auto stored, conn.prepare("SELECT max(rowid) FROM bm25_index"));
  TW_ASSIGN_OR_RETURN(bool row, stored->step());
  const int64_t existing = row && !stored->is_null(0) ? stored->int64_at(0) : 0;
  stored->reset();
  if (static_cast<uint64_t>(existing) > 4 * static_cast<uint64_t>(incoming)) {
    return std::optional<std::string>();
  }
  TW_ASSIGN_OR_RETURN(
      auto ddl, conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND "
                             "name = 'idx_bm25_chunk' AND tbl_name = 'bm25_index'"));
  TW_ASSIGN_OR_RETURN(row, ddl->step());
  if (!row || ddl->is_null(0)) return std::optional<std::string>();
  std::string sql(ddl->text_view_at(0));
  ddl->reset();
  TW_TRY(conn.exec("DROP INDEX idx_bm25_chunk"));
  return std::optional<std::string>(std::move(sql));
}

constexpr size_t kRowsPerStatement = 128;

std::string insert_postings_sql(size_t rows) {
  std::string sql = "INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?, ?)";
  for (size_t i = 1; i < rows; ++i) sql += ", (?, ?)";
  return sql;
}

}  // namespace

Status index_chunks(Connection& conn,
                    const std::vector<std::pair<std::string, std::string>>& chunks) {
  BulkPostings postings;
  for (const auto& [key, text] : chunks) postings.add(key, text);
  return postings.write(conn);
}

// The hand-off between add() and the worker. At most a few batches wait; add() blocks while
// they do.
struct BulkPostings::Shared {
  static constexpr size_t kMaxWaiting = 8;
  std::mutex mu;
  std::condition_variable ready;
  std::condition_variable space;
  std::deque<Batch> queue;
  bool closed = false;
  bool failed = false;
  bool started = false;
  std::exception_ptr error;
  std::thread worker;
};

namespace {

constexpr size_t kBatchChunks = 2048;

// Strings copied one after another into one block, read back by their number.
class Ranked {
 public:
  Ranked(size_t n, size_t bytes) {
    ends_.reserve(n);
    bytes_.reserve(bytes);
  }
  void add(std::string_view s) {
    bytes_ += s;
    ends_.push_back(bytes_.size());
  }
  std::string_view operator[](size_t i) const {
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(start, ends_[i] - start);
  }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

}  // namespace

BulkPostings::BulkPostings() : shared_(std::make_unique<Shared>()) {}

BulkPostings::~BulkPostings() { stop(); }

void BulkPostings::start() {
  Shared& sh = *shared_;
  sh.started = true;
  try {
    sh.worker = util::start_thread([this, &sh] {
      while (true) {
        Batch batch;
        {
          std::unique_lock lock(sh.mu);
          sh.ready.wait(lock, [&] { return !sh.queue.empty() || sh.closed; });
          if (sh.queue.empty()) return;
          batch = std::move(sh.queue.front());
          sh.queue.pop_front();
        }
        sh.space.notify_one();
        try {
          take(batch);
        } catch (...) {
          std::lock_guard lock(sh.mu);
          sh.error = std::current_exception();
          sh.failed = true;
          sh.queue.clear();
          sh.space.notify_all();
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: batches are tokenized as they are handed over.
  }
}

void BulkPostings::stop() {
  Shared& sh = *shared_;
  if (!sh.worker.joinable()) return;
  {
    std::lock_guard lock(sh.mu);
    sh.closed = true;
  }
  sh.ready.notify_one();
  sh.worker.join();
}

void BulkPostings::add(std::string key, std::string text) {
  pending_.emplace_back(std::move(key), std::move(text));
  ++added_;
  if (pending_.size() >= kBatchChunks) {
    // A load of a few chunks is tokenized by write() itself; a thread starts with the first
    // full batch.
    if (!shared_->started) start();
    hand_over();
  }
}

void BulkPostings::hand_over() {
  if (pending_.empty()) return;
  Shared& sh = *shared_;
  Batch batch = std::move(pending_);
  pending_ = Batch();
  pending_.reserve(kBatchChunks);
  if (!sh.worker.joinable()) {
    take(batch);
    return;
  }
  std::unique_lock lock(sh.mu);
  sh.space.wait(lock, [&] { return sh.queue.size() < Shared::kMaxWaiting || sh.failed; });
  if (sh.failed) return;
  sh.queue.push_back(std::move(batch));
  sh.ready.notify_one();
}

void BulkPostings::take(Batch& batch) {
  for (auto& [key, text] : batch) {
    const auto k = static_cast<uint32_t>(key_spans_.size());
    for (auto& token : tokenizer::tokenize(text, true)) {
      auto [it, added] = token_ids_.try_emplace(std::move(token), static_cast<uint32_t>(tokens_.size()));
      if (added) tokens_.push_back(&it->first);
      postings_.push_back(uint64_t{it->second} << 32 | k);
    }
    key_spans_.push_back(Span{key_bytes_.size(), key.size()});
    key_bytes_ += key;
  }
  Batch().swap(batch);  // the texts are freed here, off the caller's thread
}

Status BulkPostings::write(Connection& conn) {
  hand_over();
  stop();
  if (shared_->error) std::rethrow_exception(std::exchange(shared_->error, nullptr));
  const auto key = [&](uint32_t i) {
    return std::string_view(key_bytes_).substr(key_spans_[i].at, key_spans_[i].size);
  };
  // Tokens and keys become their ranks in byte order, so the postings sort as integers: the
  // order is the one (token, key) string pairs would sort in, at a fraction of the cost.
  std::vector<uint32_t> key_order(key_spans_.size());
  for (uint32_t i = 0; i < key_order.size(); ++i) key_order[i] = i;
  std::sort(key_order.begin(), key_order.end(),
            [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  std::vector<uint32_t> key_rank(key_order.size());
  for (uint32_t r = 0; r < key_order.size(); ++r) key_rank[key_order[r]] = r;

  std::vector<uint64_t>& postings = postings_;
  if (postings.empty()) return ok_status();
  const std::vector<const std::string*>& tokens = tokens_;
  std::vector<uint32_t> token_order(tokens.size());
  for (uint32_t i = 0; i < token_order.size(); ++i) token_order[i] = i;
  std::sort(token_order.begin(), token_order.end(),
            [&](uint32_t a, uint32_t b) { return *tokens[a] < *tokens[b]; });
  std::vector<uint32_t> token_rank(tokens.size());
  for (uint32_t r = 0; r < token_order.size(); ++r) token_rank[token_order[r]] = r;
  for (auto& p : postings) {
    p = uint64_t{token_rank[p >> 32]} << 32 | key_rank[p & 0xFFFFFFFFu];
  }
  std::sort(postings.begin(), postings.end());
  postings.erase(std::unique(postings.begin(), postings.end()), postings.end());
  // The values are bound from copies laid out in rank order: a token's postings then read keys
  // from one compact block rather than from strings all over the heap.
  size_t token_bytes = 0;
  for (const std::string* t : tokens) token_bytes += t->size();
  Ranked ranked_tokens(tokens.size(), token_bytes);
  for (uint32_t r = 0; r < token_order.size(); ++r) ranked_tokens.add(*tokens[token_order[r]]);
  Ranked ranked_keys(key_order.size(), key_bytes_.size());
  for (uint32_t r = 0; r < key_order.size(); ++r) ranked_keys.add(key(key_order[r]));

  TW_ASSIGN_OR_RETURN(auto rebuild, defer_chunk_index(conn, postings.size()));
  // Many rows a statement: one step writes a batch, in order, so row ids are as one row a
  // statement would give them. The texts are bound in place (tokens and keys outlive the step;
  // reset clears the bindings), which spares a copy of every value.
  auto write_rows = [&](Statement& stmt, size_t from, size_t count) -> Status {
    auto bind = [&](int param, std::string_view text) {
      const int rc = sqlite3_bind_text64(stmt.get(), param, text.data(), text.size(),
                                         SQLITE_STATIC, SQLITE_UTF8);
      return rc == SQLITE_OK ? ok_status() : db_error(conn.handle(), rc);
    };
    for (size_t i = 0; i < count; ++i) {
      const uint64_t p = postings[from + i];
      const int param = static_cast<int>(2 * i + 1);
      TW_TRY(bind(param, ranked_tokens[p >> 32]));
      TW_TRY(bind(param + 1, ranked_keys[p & 0xFFFFFFFFu]));
    }
    TW_TRY(stmt.run());
    stmt.reset();
    return ok_status();
  };
  const size_t whole = postings.size() / kRowsPerStatement * kRowsPerStatement;
  if (whole > 0) {
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(insert_postings_sql(kRowsPerStatement)));
    for (size_t i = 0; i < whole; i += kRowsPerStatement) {
      TW_TRY(write_rows(*stmt, i, kRowsPerStatement));
    }
  }
  if (whole < postings.size()) {
    TW_ASSIGN_OR_RETURN(auto stmt,
                        conn.prepare_uncached(insert_postings_sql(postings.size() - whole)));
    TW_TRY(write_rows(stmt, whole, postings.size() - whole));
  }
  if (rebuild) TW_TRY(conn.exec(*rebuild));
  return ok_status();
}

}  // namespace tarnwick::store
