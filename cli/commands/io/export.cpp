#include "cli/commands/io/export.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/commands/io/json_line.hpp"
#include "cli/commands/io/redact.hpp"
#include "core/util/clock.hpp"
#include "core/util/fnv.hpp"
#include "core/util/start_thread.hpp"

namespace tarnwick::cli::commands::io {
namespace {

constexpr std::string_view kEdgeQueryBase =
    "SELECT cf.id, cf.text, cf.created_at, ct.id, ct.text, ct.created_at,\n"
    "                ce.relation, ce.confidence, ce.task_tag, ce.event_time,\n"
    "                ce.discovered_at, ce.valid_to, ce.discovered_by, ce.outcome_polarity\n"
    "         FROM causal_edges ce\n"
    "         JOIN chunks cf ON cf.id = ce.from_id\n"
    "         JOIN chunks ct ON ct.id = ce.to_id\n"
    "         WHERE ce.confidence >= ?1 AND ce.event_time >= ?2";

constexpr std::string_view kMetaQueryValid =
    "SELECT m.from_id, cf.text, cf.created_at, m.to_id, ct.text, ct.created_at,\n"
    "                    m.relation, m.pattern, m.confidence, m.discovered_at, m.valid_to,\n"
    "                    m.strata_count, m.strata, m.confounded, m.simpson, m.valid_from\n"
    "             FROM meta_causal_edges m\n"
    "             JOIN chunks cf ON cf.id = m.from_id\n"
    "             JOIN chunks ct ON ct.id = m.to_id\n"
    "             WHERE m.valid_to IS NULL\n"
    "             ORDER BY m.id";

constexpr std::string_view kMetaQueryAll =
    "SELECT m.from_id, cf.text, cf.created_at, m.to_id, ct.text, ct.created_at,\n"
    "                    m.relation, m.pattern, m.confidence, m.discovered_at, m.valid_to,\n"
    "                    m.strata_count, m.strata, m.confounded, m.simpson, m.valid_from\n"
    "             FROM meta_causal_edges m\n"
    "             JOIN chunks cf ON cf.id = m.from_id\n"
    "             JOIN chunks ct ON ct.id = m.to_id\n"
    "             ORDER BY m.id";

// "imp" and the 16 hex digits of the hash: ids of one width, so their byte order is the hashes'
// numeric order. Writes kContentIdSize bytes.
void fill_chunk_id(char* id, uint64_t hash) {
  static constexpr auto kPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (size_t b = 0; b < 256; ++b) {
      pairs[2 * b] = kHex[b >> 4];
      pairs[2 * b + 1] = kHex[b & 0xF];
    }
    return pairs;
  }();
  id[0] = 'i';
  id[1] = 'm';
  id[2] = 'p';
  for (size_t i = 0; i < 8; ++i) {
    const size_t b = (hash >> (56 - 8 * i)) & 0xFF;
    id[3 + 2 * i] = kPairs[2 * b];
    id[4 + 2 * i] = kPairs[2 * b + 1];
  }
}

void append_chunk_id(std::string& out, uint64_t hash) {
  char id[kContentIdSize];
  fill_chunk_id(id, hash);
  out.append(id, sizeof id);
}

// The chunk texts the rows bring, keyed by the hash their content id spells: the first row that
// brings a text (or another text with the same hash) gives its text and created_at. Texts are
// copied into blocks that never move; a count keeps the hashes alone.
class ChunkTable {
 public:
  struct Entry {
    uint64_t hash;
    const char* text;
    size_t length;
    int64_t created_at;
  };

  explicit ChunkTable(bool keep_text) : keep_text_(keep_text) { grow(1u << 16); }

  // Notes the text, whose FNV-1a hash is `hash`, unless that hash is there already; returns the
  // hash.
  uint64_t note(uint64_t hash, std::string_view text, int64_t created_at) {
    size_t slot = slot_of(hash);
    while (slots_[slot].index != 0) {
      if (slots_[slot].hash == hash) return hash;
      slot = (slot + 1) & mask_;
    }
    if (keep_text_) {
      entries_.push_back(Entry{hash, keep(text), text.size(), created_at});
    } else {
      entries_.push_back(Entry{hash, nullptr, 0, created_at});
    }
    slots_[slot] = Slot{hash, entries_.size()};
    if (entries_.size() * 2 > slots_.size()) grow(slots_.size() * 2);
    return hash;
  }

  // Starts loading the slot a later note() of `hash` probes first.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[slot_of(hash)]); }

  size_t size() const { return entries_.size(); }
  static std::string_view text(const Entry& e) { return std::string_view(e.text, e.length); }

  // The entries in ascending order of their ids.
  const std::vector<Entry>& sorted() {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
    slots_.clear();
    return entries_;
  }

 private:
  size_t slot_of(uint64_t hash) const {
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ULL) >> 32) & mask_;
  }

  // A copy of the text in the current block, or in a new one when it does not fit.
  const char* keep(std::string_view text) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < text.size()) {
      const size_t capacity = std::max(kBlockBytes, text.size());
      blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
    }
    Block& b = blocks_.back();
    char* at = b.data.get() + b.size;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    b.size += text.size();
    return at;
  }

  void grow(size_t n) {
    slots_.assign(n, Slot{0, 0});
    mask_ = n - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t slot = slot_of(entries_[i].hash);
      while (slots_[slot].index != 0) slot = (slot + 1) & mask_;
      slots_[slot] = Slot{entries_[i].hash, i + 1};
    }
  }

  // A hash beside its entry's index + 1 (0: a free slot), so a probe reads one place.
  struct Slot {
    uint64_t hash;
    size_t index;
  };

  struct Block {
    std::unique_ptr<char[]> data;
    size_t size;
    size_t capacity;
  };
  static constexpr size_t kBlockBytes = size_t{4} << 20;

  bool keep_text_;
  std::vector<Entry> entries_;
  std::vector<Block> blocks_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// A text column read in place; a NULL or another type is the checked read's error.
Result<std::string_view> text_at(const store::Statement& stmt, int i) {
  if (stmt.column_type(i) != SQLITE_TEXT) {
    TW_ASSIGN_OR_RETURN(auto unused, stmt.get_text(i));
    (void)unused;
  }
  return stmt.text_view_at(i);
}

Result<std::optional<std::string_view>> opt_text_at(const store::Statement& stmt, int i) {
  if (stmt.is_null(i)) return std::optional<std::string_view>();
  TW_ASSIGN_OR_RETURN(auto v, text_at(stmt, i));
  return std::optional<std::string_view>(v);
}

Result<std::optional<bool>> truth_at(const store::Statement& stmt, int i) {
  TW_ASSIGN_OR_RETURN(auto v, stmt.get_opt_int64(i));
  if (!v) return std::optional<bool>();
  return std::optional<bool>(*v != 0);
}

// Members are written as literal keys (none needs escaping) in the order the line format fixes.
void put_i64(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void put_opt_i64(std::string& out, const std::optional<int64_t>& v) {
  if (v) {
    put_i64(out, *v);
  } else {
    out += "null";
  }
}

void put_opt_str(std::string& out, const std::optional<std::string_view>& v) {
  if (v) {
    append_json_string(out, *v);
  } else {
    out += "null";
  }
}

void put_truth(std::string& out, const std::optional<bool>& v) {
  out += !v ? "null" : (*v ? "true" : "false");
}

void put_id(std::string& out, uint64_t hash) {
  out.push_back('"');
  append_chunk_id(out, hash);
  out.push_back('"');
}

// A text value copied out of a row: its place in the batch's bytes.
struct Text {
  size_t offset = 0;
  size_t length = 0;
  bool present = false;
};

struct EdgeRow {
  Text from_text, to_text, relation, task_tag, discovered_by, polarity;
  int64_t from_created, to_created, event_time, discovered_at;
  std::optional<int64_t> valid_to;
  double confidence;
};

struct MetaRow {
  Text from_text, to_text, relation, pattern, strata;
  int64_t from_created, to_created, discovered_at;
  std::optional<int64_t> valid_to, strata_count, valid_from;
  std::optional<bool> confounded, simpson;
  double confidence;
};

// Rows read and checked by the reader, in store order, waiting to be noted and encoded.
struct RowBatch {
  static constexpr size_t kRows = 2048;
  static constexpr size_t kBytes = size_t{1} << 20;
  std::string bytes;
  std::vector<EdgeRow> edges;
  std::vector<MetaRow> metas;

  RowBatch() { bytes.reserve(kBytes / 2); }
  // Empties the batch for reuse, keeping its room.
  void clear() {
    bytes.clear();
    edges.clear();
    metas.clear();
  }

  Text keep(std::string_view v) {
    Text t{bytes.size(), v.size(), true};
    bytes += v;
    return t;
  }
  Text keep(const std::optional<std::string_view>& v) { return v ? keep(*v) : Text{}; }
  std::string_view view(const Text& t) const {
    return std::string_view(bytes).substr(t.offset, t.length);
  }
  std::optional<std::string_view> opt_view(const Text& t) const {
    if (!t.present) return std::nullopt;
    return view(t);
  }
  size_t size() const { return edges.size() + metas.size(); }
  bool full() const {
    // Texts are counted too: a batch of long texts goes out early.
    return size() >= kRows || bytes.size() >= kBytes;
  }
};

// Notes each row's chunks in order (so the first row that brings a text still gives it) and,
// when `rows` is set, appends the row's line there.
class RowEncoder {
 public:
  RowEncoder(ChunkTable& chunks, ExportLines* rows) : chunks_(chunks), rows_(rows) {}

  void take(const RowBatch& b) {
    if (rows_ != nullptr) {
      // Lines go into segments with room reserved up front, so no segment is ever copied to
      // grow: a batch that may not fit starts a new one.
      const size_t need = b.bytes.size() * 2 + b.size() * kLineBytes;
      const std::string& out = rows_->buffer();
      if (out.capacity() - out.size() < need) {
        rows_->start_segment(std::max(kSegmentBytes, need));
      }
    }
    // The chunk table is larger than the caches: the batch's texts are hashed and their slots
    // requested first, so the probes below mostly find them loaded.
    hashes_.clear();
    const auto hash = [&](const Text& t) {
      hashes_.push_back(util::fnv1a64(b.view(t)));
      chunks_.prefetch(hashes_.back());
    };
    for (const EdgeRow& r : b.edges) {
      hash(r.from_text);
      hash(r.to_text);
    }
    for (const MetaRow& r : b.metas) {
      hash(r.from_text);
      hash(r.to_text);
    }
    next_hash_ = 0;
    for (const EdgeRow& r : b.edges) edge(b, r);
    for (const MetaRow& r : b.metas) meta(b, r);
  }

 private:
  uint64_t note(const RowBatch& b, const Text& t, int64_t created_at) {
    return chunks_.note(hashes_[next_hash_++], b.view(t), created_at);
  }

  void edge(const RowBatch& b, const EdgeRow& r) {
    const uint64_t from_id = note(b, r.from_text, r.from_created);
    const uint64_t to_id = note(b, r.to_text, r.to_created);
    if (rows_ == nullptr) return;
    std::string& out = rows_->buffer();
    out += "{\"confidence\":";
    append_json_float(out, r.confidence);
    out += ",\"discovered_at\":";
    put_i64(out, r.discovered_at);
    out += ",\"discovered_by\":";
    append_json_string(out, b.view(r.discovered_by));
    out += ",\"event_time\":";
    put_i64(out, r.event_time);
    out += ",\"from_id\":";
    put_id(out, from_id);
    out += ",\"outcome_polarity\":";
    put_opt_str(out, b.opt_view(r.polarity));
    out += ",\"relation\":";
    append_json_string(out, b.view(r.relation));
    out += ",\"task_tag\":";
    put_opt_str(out, b.opt_view(r.task_tag));
    out += ",\"to_id\":";
    put_id(out, to_id);
    out += ",\"type\":\"edge\",\"valid_to\":";
    put_opt_i64(out, r.valid_to);
    out.push_back('}');
    rows_->close_line();
  }

  void meta(const RowBatch& b, const MetaRow& r) {
    const uint64_t from_id = note(b, r.from_text, r.from_created);
    const uint64_t to_id = note(b, r.to_text, r.to_created);
    if (rows_ == nullptr) return;
    std::string& out = rows_->buffer();
    out += "{\"confidence\":";
    append_json_float(out, r.confidence);
    out += ",\"confounded\":";
    put_truth(out, r.confounded);
    out += ",\"discovered_at\":";
    put_i64(out, r.discovered_at);
    out += ",\"from_id\":";
    put_id(out, from_id);
    out += ",\"pattern\":";
    put_opt_str(out, b.opt_view(r.pattern));
    out += ",\"relation\":";
    append_json_string(out, b.view(r.relation));
    out += ",\"simpson\":";
    put_truth(out, r.simpson);
    out += ",\"strata\":";
    put_opt_str(out, b.opt_view(r.strata));
    out += ",\"strata_count\":";
    put_opt_i64(out, r.strata_count);
    out += ",\"to_id\":";
    put_id(out, to_id);
    out += ",\"type\":\"meta_edge\",\"valid_from\":";
    put_opt_i64(out, r.valid_from);
    out += ",\"valid_to\":";
    put_opt_i64(out, r.valid_to);
    out.push_back('}');
    rows_->close_line();
  }

  // A line's members around its texts, with room for escapes.
  static constexpr size_t kLineBytes = 320;
  static constexpr size_t kSegmentBytes = size_t{16} << 20;

  ChunkTable& chunks_;
  ExportLines* rows_;
  std::vector<uint64_t> hashes_;  // the batch's chunk hashes, in note order
  size_t next_hash_ = 0;
};

// Runs a RowEncoder on its own thread, so encoding overlaps the reading of the next rows. At
// most a few batches wait; the reader blocks while they do. finish() hands the encoder's
// exception, if it threw, to the caller.
class EncoderThread {
 public:
  explicit EncoderThread(RowEncoder& encoder) : encoder_(encoder) {
    try {
      worker_ = util::start_thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: batches are encoded as they are pushed.
    }
  }
  ~EncoderThread() { stop(); }
  EncoderThread(const EncoderThread&) = delete;
  EncoderThread& operator=(const EncoderThread&) = delete;

  // An empty batch: one the encoder is done with, or a new one.
  std::unique_ptr<RowBatch> fresh() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        auto batch = std::move(spare_.back());
        spare_.pop_back();
        batch->clear();
        return batch;
      }
    }
    return std::make_unique<RowBatch>();
  }

  void push(std::unique_ptr<RowBatch> batch) {
    if (!worker_.joinable()) {
      encoder_.take(*batch);
      std::lock_guard lock(mu_);
      spare_.push_back(std::move(batch));
      return;
    }
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return queue_.size() < kMaxWaiting || failed_; });
    if (failed_) return;
    queue_.push_back(std::move(batch));
    ready_.notify_one();
  }

  // Waits until every pushed batch is encoded; rethrows what the encoder threw.
  void finish() {
    stop();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }

  static constexpr size_t kMaxWaiting = 8;

  void run() {
    while (true) {
      std::unique_ptr<RowBatch> batch;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      space_.notify_one();
      try {
        encoder_.take(*batch);
        std::lock_guard lock(mu_);
        spare_.push_back(std::move(batch));
      } catch (...) {
        std::lock_guard lock(mu_);
        error_ = std::current_exception();
        failed_ = true;
        queue_.clear();
        space_.notify_all();
        return;
      }
    }
  }

  RowEncoder& encoder_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::unique_ptr<RowBatch>> queue_;
  std::vector<std::unique_ptr<RowBatch>> spare_;
  bool closed_ = false;
  bool failed_ = false;
  std::exception_ptr error_;
  std::thread worker_;
};

// Reads and checks the edge rows, then the meta edge rows, and pushes them to `sink` in batches
// in store order. Counts the rows in `summary`.
template <class Sink>
Status read_edge_rows(store::Connection& conn, std::string_view edge_sql,
                      const ExportOptions& options, ExportSummary& summary, Sink& sink) {
  std::unique_ptr<RowBatch> batch = sink.fresh();
  const auto flush = [&] {
    if (batch->size() == 0) return;
    sink.push(std::move(batch));
    batch = sink.fresh();
  };
  {
    TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare(edge_sql));
    stmt->bind(1, options.min_confidence).bind(2, options.since);
    if (options.task_tag) stmt->bind(3, *options.task_tag);
    while (true) {
      TW_ASSIGN_OR_RETURN(bool row, stmt->step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(auto from_text, text_at(*stmt, 1));
      TW_ASSIGN_OR_RETURN(auto from_created, stmt->get_int64(2));
      TW_ASSIGN_OR_RETURN(auto to_text, text_at(*stmt, 4));
      TW_ASSIGN_OR_RETURN(auto to_created, stmt->get_int64(5));
      TW_ASSIGN_OR_RETURN(auto relation, text_at(*stmt, 6));
      TW_ASSIGN_OR_RETURN(auto confidence, stmt->get_double(7));
      TW_ASSIGN_OR_RETURN(auto task_tag, opt_text_at(*stmt, 8));
      TW_ASSIGN_OR_RETURN(auto event_time, stmt->get_int64(9));
      TW_ASSIGN_OR_RETURN(auto discovered_at, stmt->get_int64(10));
      TW_ASSIGN_OR_RETURN(auto valid_to, stmt->get_opt_int64(11));
      TW_ASSIGN_OR_RETURN(auto discovered_by, text_at(*stmt, 12));
      TW_ASSIGN_OR_RETURN(auto polarity, opt_text_at(*stmt, 13));
      EdgeRow r;
      r.from_text = batch->keep(from_text);
      r.to_text = batch->keep(to_text);
      r.relation = batch->keep(relation);
      r.task_tag = batch->keep(task_tag);
      r.discovered_by = batch->keep(discovered_by);
      r.polarity = batch->keep(polarity);
      r.from_created = from_created;
      r.to_created = to_created;
      r.event_time = event_time;
      r.discovered_at = discovered_at;
      r.valid_to = valid_to;
      r.confidence = confidence;
      batch->edges.push_back(r);
      ++summary.edges;
      if (batch->full()) flush();
    }
  }
  flush();
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn.prepare(options.include_invalidated ? kMetaQueryAll : kMetaQueryValid));
  while (true) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(auto from_text, text_at(*stmt, 1));
    TW_ASSIGN_OR_RETURN(auto from_created, stmt->get_int64(2));
    TW_ASSIGN_OR_RETURN(auto to_text, text_at(*stmt, 4));
    TW_ASSIGN_OR_RETURN(auto to_created, stmt->get_int64(5));
    TW_ASSIGN_OR_RETURN(auto relation, text_at(*stmt, 6));
    TW_ASSIGN_OR_RETURN(auto pattern, opt_text_at(*stmt, 7));
    TW_ASSIGN_OR_RETURN(auto confidence, stmt->get_double(8));
    TW_ASSIGN_OR_RETURN(auto discovered_at, stmt->get_int64(9));
    TW_ASSIGN_OR_RETURN(auto valid_to, stmt->get_opt_int64(10));
    TW_ASSIGN_OR_RETURN(auto strata_count, stmt->get_opt_int64(11));
    TW_ASSIGN_OR_RETURN(auto strata, opt_text_at(*stmt, 12));
    TW_ASSIGN_OR_RETURN(auto confounded, truth_at(*stmt, 13));
    TW_ASSIGN_OR_RETURN(auto simpson, truth_at(*stmt, 14));
    TW_ASSIGN_OR_RETURN(auto valid_from, stmt->get_opt_int64(15));
    MetaRow r;
    r.from_text = batch->keep(from_text);
    r.to_text = batch->keep(to_text);
    r.relation = batch->keep(relation);
    r.pattern = batch->keep(pattern);
    r.strata = batch->keep(strata);
    r.from_created = from_created;
    r.to_created = to_created;
    r.discovered_at = discovered_at;
    r.valid_to = valid_to;
    r.strata_count = strata_count;
    r.valid_from = valid_from;
    r.confounded = confounded;
    r.simpson = simpson;
    r.confidence = confidence;
    batch->metas.push_back(r);
    ++summary.meta_edges;
    if (batch->full()) flush();
  }
  flush();
  return ok_status();
}

}  // namespace

std::string content_chunk_id(std::string_view text) {
  std::string id;
  append_chunk_id(id, util::fnv1a64(text));
  return id;
}

void write_content_chunk_id(char* out, uint64_t hash) { fill_chunk_id(out, hash); }

namespace {

// Chunk lines per range below which a range is not worth a thread of its own.
constexpr size_t kChunksPerRange = 16384;
constexpr size_t kMaxChunkRanges = 4;

// Calls fn(0) .. fn(n - 1), all but the first on threads of their own, and waits for them all;
// the first exception any call threw is thrown again here.
template <class Fn>
void run_side_by_side(size_t n, const Fn& fn) {
  std::vector<std::exception_ptr> errors(n);
  std::vector<std::thread> threads;
  threads.reserve(n);
  const auto guarded = [&](size_t k) {
    try {
      fn(k);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  for (size_t k = 1; k < n; ++k) {
    try {
      threads.push_back(util::start_thread(guarded, k));
    } catch (const std::system_error&) {
      guarded(k);  // no thread to be had: this range runs here
    }
  }
  guarded(0);
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

std::string edge_query(const ExportOptions& options) {
  std::string edge_sql(kEdgeQueryBase);
  if (!options.include_invalidated) edge_sql += " AND ce.valid_to IS NULL";
  if (options.task_tag) edge_sql += " AND ce.task_tag = ?3";
  edge_sql += " ORDER BY ce.id";
  return edge_sql;
}

}  // namespace

Result<ExportSummary> export_counts(const store::CausalStore& store, const ExportOptions& options) {
  ExportSummary summary;
  ChunkTable chunks(false);
  RowEncoder counter(chunks, nullptr);
  // Counting is cheap next to reading: it runs on this thread.
  struct {
    RowEncoder& encoder;
    std::unique_ptr<RowBatch> spare;
    std::unique_ptr<RowBatch> fresh() {
      if (!spare) return std::make_unique<RowBatch>();
      spare->clear();
      return std::move(spare);
    }
    void push(std::unique_ptr<RowBatch> batch) {
      encoder.take(*batch);
      spare = std::move(batch);
    }
  } inline_sink{counter, nullptr};
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_TRY(read_edge_rows(*conn, edge_query(options), options, summary, inline_sink));
  summary.chunks = chunks.size();
  return summary;
}

Result<ExportSummary> export_jsonl(const store::CausalStore& store, const ExportOptions& options) {
  ExportSummary summary;
  const int64_t exported_at = clock::now_unix();
  ChunkTable chunks(true);
  ExportLines rows;
  {
    TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
    RowEncoder encoder(chunks, &rows);
    EncoderThread worker(encoder);
    const Status read = read_edge_rows(*conn, edge_query(options), options, summary, worker);
    worker.finish();
    TW_TRY(read);
  }
  const auto& sorted = chunks.sorted();
  summary.chunks = sorted.size();
  ExportLines& lines = summary.lines;
  {
    std::string& out = lines.buffer();
    out += "{\"exported_at\":";
    put_i64(out, exported_at);
    out += ",\"format_version\":1,\"source\":\"tarnwick\",\"type\":\"header\"}";
    lines.close_line();
  }
  // Chunk lines are encoded in ranges side by side, each range into its own segment.
  const size_t ranges =
      std::clamp<size_t>(sorted.size() / kChunksPerRange, 1, kMaxChunkRanges);
  std::vector<ExportLines> parts(ranges);
  std::vector<uint64_t> hits(ranges, 0);
  const auto encode_range = [&](size_t k) {
    const size_t begin = sorted.size() * k / ranges;
    const size_t end = sorted.size() * (k + 1) / ranges;
    ExportLines& part = parts[k];
    // A chunk line is its text (grown a little by escapes) and about 70 bytes around it.
    size_t bytes = 0;
    for (size_t i = begin; i < end; ++i) bytes += sorted[i].length;
    part.reserve(bytes + bytes / 16 + (end - begin) * 72, end - begin);
    for (size_t i = begin; i < end; ++i) {
      const auto& entry = sorted[i];
      std::string_view text = chunks.text(entry);
      std::string redacted;
      if (options.redact && may_hold_secret(text)) {
        Redacted r = redact_text(text);
        hits[k] += r.hits;
        redacted = std::move(r.text);
        text = redacted;
      }
      std::string& out = part.buffer();
      out += "{\"created_at\":";
      put_i64(out, entry.created_at);
      out += ",\"id\":";
      put_id(out, entry.hash);
      out += ",\"text\":";
      append_json_string(out, text);
      out += ",\"type\":\"chunk\"}";
      part.close_line();
    }
  };
  run_side_by_side(ranges, encode_range);
  for (size_t k = 0; k < ranges; ++k) {
    summary.redacted += hits[k];
    lines.append(std::move(parts[k]));
  }
  lines.append(std::move(rows));
  return summary;
}

}  // namespace tarnwick::cli::commands::io
