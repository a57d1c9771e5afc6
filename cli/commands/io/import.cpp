#include "cli/commands/io/import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <unordered_map>
#include <unordered_set>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/commands/io/export.hpp"
#include "cli/commands/io/flat_line.hpp"
#include "cli/commands/io/import_indexes.hpp"
#include "cli/commands/io/import_match.hpp"
#include "cli/commands/io/json_line.hpp"
#include "core/store/check_clauses.hpp"
#include "core/store/token_index.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"
#include "core/util/fnv.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::io {
namespace {

using nlohmann::json;

constexpr size_t kMaxLineDepth = 128;
// Loads of at least this many lines into an empty store build the secondary indexes at the end.
constexpr size_t kDeferIndexesLines = 20000;
// Page cache of the import's connection, in KiB (negative: a size rather than a page count).
constexpr int64_t kImportCacheKib = -262144;
// The filters of a full export (invalidated rows included), whose counts a load reports.
const ExportOptions kAllRows{std::nullopt, 0.0, 0, true, false};

Result<int64_t> cache_size(store::Connection& conn) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached("PRAGMA cache_size"));
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return Error(ErrorCode::kDatabase, "PRAGMA cache_size returned no row");
  return stmt.int64_at(0);
}

constexpr std::string_view kInsertChunk =
    "INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kFindEdge =
    "SELECT ce.id, ce.confidence, ce.valid_to FROM causal_edges ce\n"
    "                             JOIN chunks cf ON cf.id = ce.from_id\n"
    "                             JOIN chunks ct ON ct.id = ce.to_id\n"
    "                             WHERE cf.text = ?1 AND ct.text = ?2 AND ce.relation = ?3 AND "
    "ce.event_time = ?4\n"
    "                             LIMIT 1";
constexpr std::string_view kInsertEdge =
    "INSERT INTO causal_edges\n"
    "                                 (from_id, to_id, relation, confidence, discovered_by, "
    "event_time, discovered_at, valid_to, task_tag, outcome_polarity)\n"
    "                             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kAlignEdge =
    "UPDATE causal_edges SET confidence = ?1, valid_to = ?2 WHERE id = ?3";
constexpr std::string_view kFindMeta =
    "SELECT m.id, m.confidence, m.valid_to, m.valid_from FROM meta_causal_edges m\n"
    "                             JOIN chunks cf ON cf.id = m.from_id\n"
    "                             JOIN chunks ct ON ct.id = m.to_id\n"
    "                             WHERE cf.text = ?1 AND ct.text = ?2 AND m.relation = ?3\n"
    "                             LIMIT 1";
constexpr std::string_view kInsertMeta =
    "INSERT INTO meta_causal_edges\n"
    "                                 (from_id, to_id, relation, pattern, confidence, "
    "discovered_at, valid_from, valid_to,\n"
    "                                  strata_count, strata, confounded, simpson)\n"
    "                             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr std::string_view kAlignMeta =
    "UPDATE meta_causal_edges\n"
    "                                         SET confidence = ?1, valid_from = ?2, valid_to = ?3\n"
    "                                      WHERE id = ?4";

// Nesting depth of the arrays and objects in `line`, strings skipped; stops counting past the
// limit so a hostile line costs one pass.
size_t nesting_depth(std::string_view line) {
  size_t depth = 0;
  size_t max_depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) max_depth = depth;
      if (max_depth > kMaxLineDepth) return max_depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return max_depth;
}

// One whole JSON value, or a discarded value when the line is not one.
json parse_line(std::string_view line) {
  // A byte-order mark is not JSON white space (the parser would skip it silently).
  if (line.substr(0, 3) == "\xEF\xBB\xBF") return json(json::value_t::discarded);
  if (nesting_depth(line) > kMaxLineDepth) return json(json::value_t::discarded);
  return json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
}

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<int64_t> whole_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

// The same reads over a line's plain members, with the parser's number rules: integers read as
// doubles where a number is wanted, floats never as whole numbers.
std::optional<std::string> text_member(const FlatLine& line, const char* key) {
  const FlatLine::Member* m = line.find(key);
  if (!m || m->kind != FlatLine::Kind::kString) return std::nullopt;
  return std::string(line.text(*m));
}

// A string member in place (valid while the line is).
std::optional<std::string_view> text_view(const FlatLine& line, const char* key) {
  const FlatLine::Member* m = line.find(key);
  if (!m || m->kind != FlatLine::Kind::kString) return std::nullopt;
  return line.text(*m);
}

std::optional<int64_t> whole_member(const FlatLine& line, const char* key) {
  const FlatLine::Member* m = line.find(key);
  if (!m) return std::nullopt;
  if (m->kind == FlatLine::Kind::kUint) {
    if (m->u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(m->u);
  }
  if (m->kind == FlatLine::Kind::kInt) return m->i;
  return std::nullopt;
}

std::optional<double> number_member(const FlatLine& line, const char* key) {
  const FlatLine::Member* m = line.find(key);
  if (!m) return std::nullopt;
  switch (m->kind) {
    case FlatLine::Kind::kInt: return static_cast<double>(m->i);
    case FlatLine::Kind::kUint: return static_cast<double>(m->u);
    case FlatLine::Kind::kFloat: return m->d;
    default: return std::nullopt;
  }
}

std::optional<bool> truth_member(const FlatLine& line, const char* key) {
  const FlatLine::Member* m = line.find(key);
  if (!m || m->kind != FlatLine::Kind::kBool) return std::nullopt;
  return m->b;
}

std::string debug_string(const std::string& s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = unicode::decode_next(s, i);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          unicode::append_utf8(out, cp);
        }
    }
  }
  out += "\"";
  return out;
}

// A whole-number answer of `sql` (0 for NULL).
Result<int64_t> single_int(store::Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  return row && !stmt.is_null(0) ? stmt.int64_at(0) : int64_t{0};
}

// The CHECK constraints of the edge tables, as the schema writes them. SQLite evaluates an IN
// list of a CHECK by building a temporary table for every row written; a load checks these
// values itself instead and has SQLite skip its CHECKs, but only where the tables carry exactly
// these clauses and no trigger on the loaded tables but the change logs' could write elsewhere.
// A value that fails here is written with SQLite's checks back on, so it is refused with
// SQLite's own error.
constexpr std::string_view kEdgeRelations[] = {"caused", "enabled", "prevented", "no_effect",
                                               "co_occurrence"};
constexpr std::string_view kPolarities[] = {"positive", "negative", "mixed", "neutral"};
constexpr std::string_view kMetaRelations[] = {"similar_to", "repeated", "contradicts",
                                               "refines"};

using store::check_clause;
using store::count_checks;
using store::one_of;

// Whether the load may check the edge tables' values itself (see kEdgeRelations).
Result<bool> own_checks_apply(store::Connection& conn) {
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn.prepare_uncached(
          "SELECT 'table', name, sql FROM sqlite_master WHERE type = 'table' AND name IN "
          "('causal_edges', 'meta_causal_edges', 'causal_bm25_log', 'vector_cache_log') "
          "UNION ALL SELECT 'trigger', name, sql FROM sqlite_master WHERE type = 'trigger' AND "
          "tbl_name IN ('chunks', 'causal_edges', 'meta_causal_edges', 'bm25_index', "
          "'causal_bm25_log', 'vector_cache_log') "
          "UNION ALL SELECT 'trigger', name, sql FROM sqlite_temp_master WHERE type = 'trigger'"));
  const std::string relation = check_clause("relation", kEdgeRelations);
  const std::string polarity = check_clause("outcome_polarity", kPolarities);
  const std::string meta_relation = check_clause("relation", kMetaRelations);
  bool edges_seen = false;
  bool metas_seen = false;
  while (true) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    const std::string_view kind = stmt.text_view_at(0);
    const std::string_view name = stmt.text_view_at(1);
    const std::string_view sql = stmt.text_view_at(2);
    if (kind == "trigger") {
      // The change logs' triggers write their log tables only.
      if (name.substr(0, 12) != "causal_bm25_" && name.substr(0, 13) != "vector_cache_") {
        return false;
      }
    } else if (name == "causal_edges") {
      if (count_checks(sql) != 2 || sql.find(relation) == std::string_view::npos ||
          sql.find(polarity) == std::string_view::npos) {
        return false;
      }
      edges_seen = true;
    } else if (name == "meta_causal_edges") {
      if (count_checks(sql) != 1 || sql.find(meta_relation) == std::string_view::npos) {
        return false;
      }
      metas_seen = true;
    } else if (count_checks(sql) != 0) {
      return false;  // a log table with checks of its own
    }
  }
  return edges_seen && metas_seen;
}

// Chunk rows written by one statement.
constexpr size_t kChunkBatch = 64;

std::string chunk_batch_sql(size_t rows) {
  std::string sql = "INSERT OR IGNORE INTO chunks (id, text, created_at) VALUES (?, ?, ?)";
  for (size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?)";
  return sql;
}

// A chunk line's text and the content id it is stored under.
// The text is a view into the import's input where the line holds it as it is, else into
// `decoded`; entries of the id map never move, so the view lasts while the entry keeps the text.
struct Linked {
  std::string_view text;
  std::string decoded;
  uint64_t hash = 0;  // the text's hash, which the content id spells
  char id[kContentIdSize];
  // The match index's numbers of the content id's chunk and of the text, once it has them
  // (they never change after).
  mutable uint32_t chunk_no = MatchIndex::kNone;
  mutable uint32_t text_no = MatchIndex::kNone;
  std::string_view content_id() const { return std::string_view(id, kContentIdSize); }
};

// Runs one import over a connection inside the caller's transaction.
class Importer {
 public:
  Importer(store::Connection& conn, const std::optional<std::string>& task_tag, bool dry_run,
           bool align)
      : conn_(conn), task_tag_(task_tag), dry_run_(dry_run), align_(align), now_(clock::now_unix()) {}

  // Chooses how lines find their matches. Into an empty store, or one small next to the
  // `lines` coming in, every match is looked up in memory (a store read once costs less than a
  // query per line); a load into an empty store also defers the tables' secondary indexes.
  Status prepare(size_t lines) {
    TW_ASSIGN_OR_RETURN(int64_t chunks, single_int(conn_, "SELECT max(rowid) FROM chunks"));
    TW_ASSIGN_OR_RETURN(
        int64_t empty,
        single_int(conn_, "SELECT NOT EXISTS (SELECT 1 FROM chunks) AND NOT EXISTS (SELECT 1 FROM "
                          "causal_edges) AND NOT EXISTS (SELECT 1 FROM meta_causal_edges)"));
    if (empty != 0) {
      fresh_ = !dry_run_;
      index_.emplace();
      if (!dry_run_ && lines >= kDeferIndexesLines) TW_TRY(deferred_.drop(conn_));
    } else if (static_cast<uint64_t>(chunks) <= 4 * static_cast<uint64_t>(lines)) {
      TW_ASSIGN_OR_RETURN(index_, MatchIndex::load(conn_));
    }
    return ok_status();
  }

  Status line(std::string_view raw) {
    const std::string_view line = unicode::trim(raw);
    if (line.empty()) return ok_status();
    // A byte-order mark is not JSON white space.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") return invalid();
    FlatLine& v = line_;
    if (!v.read(line)) {
      const json parsed = parse_line(line);
      if (parsed.is_discarded() || !parsed.is_object()) return invalid();
      v.assign(parsed);
    }
    const auto type = text_member(v, "type");
    if (!type) return invalid();
    if (*type == "header") return header(parse_line(line));
    if (*type == "chunk") return chunk(v);
    if (*type == "edge") return edge(v);
    if (*type == "meta_edge") return meta_edge(v);
    return invalid();
  }

  // Builds what was deferred and writes the token postings of the chunks this import added, in
  // key order.
  Status finish() {
    TW_TRY(flush_chunks());
    if (fresh_) {
      std::sort(loaded_ends_.begin(), loaded_ends_.end());
      const auto distinct = std::unique(loaded_ends_.begin(), loaded_ends_.end());
      stats_.loaded = LoadedCounts{loaded_edges_, loaded_metas_,
                                   static_cast<uint64_t>(distinct - loaded_ends_.begin())};
    }
    TW_TRY(deferred_.restore(conn_));
    if (postings_.empty()) return ok_status();
    return postings_.write(conn_);
  }

  const ImportStats& stats() const { return stats_; }

  // SQLite skips the edge tables' CHECKs; this load checks their values (see kEdgeRelations).
  void skip_sqlite_checks() { own_checks_ = true; }

 private:
  // A value the edge tables' CHECKs would refuse: SQLite checks again from here on, so the
  // row is refused with its own error.
  Status sqlite_checks_back() {
    if (!own_checks_) return ok_status();
    own_checks_ = false;
    return conn_.exec("PRAGMA ignore_check_constraints=OFF");
  }

  Status invalid() {
    ++stats_.skipped_invalid;
    return ok_status();
  }

  Status header(const json& v) {
    if (whole_member(v, "format_version") == std::optional<int64_t>(1)) return ok_status();
    const json* version = member(v, "format_version");
    return Error(ErrorCode::kUnsupported,
                 fmt::format("unsupported format_version {} (expected 1)",
                             debug_json(version ? *version : json())));
  }

  Status chunk(const FlatLine& v) {
    auto id = text_member(v, "id");
    const FlatLine::Member* text = v.find("text");
    if (!id || !text || text->kind != FlatLine::Kind::kString) return invalid();
    Linked& linked = ids_[std::move(*id)];
    if (text->decoded) {
      linked.decoded.assign(v.text(*text));
      linked.text = linked.decoded;
    } else {
      linked.decoded.clear();
      linked.text = v.text(*text);  // in the input, which outlives the import
    }
    linked.hash = util::fnv1a64(linked.text);
    write_content_chunk_id(linked.id, linked.hash);
    linked.chunk_no = linked.text_no = MatchIndex::kNone;
    if (dry_run_) return ok_status();
    return insert_chunk(linked, whole_member(v, "created_at").value_or(0));
  }

  // INSERT OR IGNORE under the text's content id; a text this import already wrote (or found)
  // is not written again.
  Status insert_chunk(const Linked& chunk, int64_t created_at) {
    // With the index, every id taken (before or by this import) is there: the insert would be
    // ignored.
    const std::string_view content_id = chunk.content_id();
    if (index_ ? chunk_no(chunk) != MatchIndex::kNone
               : written_.find(content_id) != written_.end()) {
      return ok_status();
    }
    if (index_) {
      // Every id taken is in the index, so this insert is not ignored: the row waits in a batch,
      // written as one statement before anything reads chunks or writes a row that refers to one.
      if (pending_.size() == pending_count_) pending_.emplace_back();
      PendingChunk& row = pending_[pending_count_++];
      row.id.assign(content_id);
      row.text.assign(chunk.text);
      row.created_at = created_at;
      postings_.add(std::string(content_id), std::string(chunk.text));
      std::tie(chunk.chunk_no, chunk.text_no) = index_->add_new_chunk(content_id, chunk.text);
      return pending_count_ == kChunkBatch ? flush_chunks() : ok_status();
    }
    // The edge triggers of a chunk insert look edges up by their ends.
    if (edges_written_) TW_TRY(deferred_.restore(conn_));
    TW_ASSIGN_OR_RETURN(auto stmt, conn_.prepare(kInsertChunk));
    stmt->bind(1, content_id).bind(2, chunk.text).bind(3, created_at);
    TW_TRY(stmt->run());
    if (conn_.changes() > 0) postings_.add(std::string(content_id), std::string(chunk.text));
    written_.emplace(content_id);
    return ok_status();
  }

  // Writes the waiting chunk rows, in the order they came, as one statement.
  Status flush_chunks() {
    if (pending_count_ == 0) return ok_status();
    const size_t n = pending_count_;
    pending_count_ = 0;
    // The edge triggers of a chunk insert look edges up by their ends.
    if (edges_written_) TW_TRY(deferred_.restore(conn_));
    const auto write = [&](store::Statement& stmt) -> Status {
      for (size_t i = 0; i < n; ++i) {
        const PendingChunk& row = pending_[i];
        const int param = static_cast<int>(3 * i + 1);
        // Bound in place: the rows stay put until the statement is reset.
        int rc = sqlite3_bind_text64(stmt.get(), param, row.id.data(), row.id.size(),
                                     SQLITE_STATIC, SQLITE_UTF8);
        if (rc == SQLITE_OK) {
          rc = sqlite3_bind_text64(stmt.get(), param + 1, row.text.data(), row.text.size(),
                                   SQLITE_STATIC, SQLITE_UTF8);
        }
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt.get(), param + 2, row.created_at);
        if (rc != SQLITE_OK) return store::db_error(conn_.handle(), rc);
      }
      TW_TRY(stmt.run());
      if (static_cast<size_t>(conn_.changes()) != n) {
        return Error(ErrorCode::kInternal, "a chunk the import had not seen was already stored");
      }
      return ok_status();
    };
    if (n == kChunkBatch) {
      TW_ASSIGN_OR_RETURN(auto stmt, conn_.prepare(chunk_batch_sql(n)));
      return write(*stmt);
    }
    TW_ASSIGN_OR_RETURN(auto stmt, conn_.prepare_uncached(chunk_batch_sql(n)));
    return write(stmt);
  }

  // The match index's numbers for a line's chunk: of its content id's chunk, of its text.
  uint32_t chunk_no(const Linked& l) const {
    if (l.chunk_no == MatchIndex::kNone) l.chunk_no = index_->chunk_number(l.content_id());
    return l.chunk_no;
  }
  uint32_t text_no(const Linked& l) const {
    if (l.text_no == MatchIndex::kNone) l.text_no = index_->text_number(l.text);
    return l.text_no;
  }

  // The two texts an edge line names, or nothing when a member is absent or an id unknown.
  std::optional<std::pair<const Linked*, const Linked*>> texts(const FlatLine& v) {
    auto from = text_view(v, "from_id");
    auto to = text_view(v, "to_id");
    if (!from || !to) return std::nullopt;
    auto f = ids_.find(*from);
    auto t = ids_.find(*to);
    if (f == ids_.end() || t == ids_.end()) return std::nullopt;
    return std::make_pair(&f->second, &t->second);
  }

  using Match = ImportMatch;

  // The row an edge (`event_time` given) or meta edge line matches: from memory when the index
  // knows one row or none, else from the store, whose lookup needs the deferred indexes. `held`
  // is the index's copy of the row, kept current by align.
  Result<std::optional<Match>> find(std::string_view sql, const Linked& from_chunk,
                                    const Linked& to_chunk, std::string_view relation,
                                    std::optional<int64_t> event_time, Match** held) {
    *held = nullptr;
    if (index_) {
      const uint32_t from = text_no(from_chunk);
      const uint32_t to = text_no(to_chunk);
      const MatchLookup found = event_time ? index_->find_edge(from, to, relation, *event_time)
                                           : index_->find_meta(from, to, relation);
      if (!found.ambiguous) {
        if (!found.match) return std::optional<Match>();
        *held = found.match;
        return std::optional<Match>(*found.match);
      }
    }
    TW_TRY(flush_chunks());
    TW_TRY(deferred_.restore(conn_));
    TW_ASSIGN_OR_RETURN(auto stmt, conn_.prepare(sql));
    stmt->bind(1, from_chunk.text).bind(2, to_chunk.text).bind(3, relation);
    if (event_time) stmt->bind(4, *event_time);
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return std::optional<Match>();
    Match m;
    m.id = stmt->int64_at(0);
    m.confidence = stmt->double_at(1);
    if (!stmt->is_null(2)) m.valid_to = stmt->int64_at(2);
    if (stmt->column_count() > 3 && !stmt->is_null(3)) m.valid_from = stmt->int64_at(3);
    return std::optional<Match>(m);
  }

  // Rewriting a row with the values it holds changes nothing; such rows are counted, not written.
  static bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  Status edge(const FlatLine& v) {
    auto linked = texts(v);
    auto relation = text_view(v, "relation");
    if (!linked || !relation) return invalid();
    const Linked& from = *linked->first;
    const Linked& to = *linked->second;
    const int64_t event_time = whole_member(v, "event_time").value_or(0);
    const double confidence = number_member(v, "confidence").value_or(0.5);
    const auto valid_to = whole_member(v, "valid_to");
    Match* held = nullptr;
    TW_ASSIGN_OR_RETURN(auto match,
                        find(kFindEdge, from, to, *relation, event_time, &held));
    if (!match) {
      if (!dry_run_) {
        TW_TRY(insert_chunk(from, event_time));
        TW_TRY(insert_chunk(to, event_time));
        TW_TRY(flush_chunks());
        const auto polarity = text_view(v, "outcome_polarity");
        if (own_checks_ && (!one_of(kEdgeRelations, *relation) ||
                            (polarity && !one_of(kPolarities, *polarity)))) {
          TW_TRY(sqlite_checks_back());
        }
        TW_ASSIGN_OR_RETURN(auto stmt, conn_.prepare(kInsertEdge));
        stmt->bind(1, from.content_id())
            .bind(2, to.content_id())
            .bind(3, *relation)
            .bind(4, confidence)
            .bind(5, text_view(v, "discovered_by").value_or("llm_inferred"))
            .bind(6, event_time)
            .bind(7, whole_member(v, "discovered_at").value_or(now_))
            .bind(8, valid_to)
            .bind(9, task_tag_ ? std::optional<std::string_view>(*task_tag_)
                               : text_view(v, "task_tag"))
            .bind(10, polarity);
        TW_TRY(stmt->run());
        edges_written_ = true;
        // The filters a full export applies to edges (none to meta edges).
        if (fresh_ && confidence >= kAllRows.min_confidence && event_time >= kAllRows.since) {
          ++loaded_edges_;
          loaded_ends_.push_back(from.hash);
          loaded_ends_.push_back(to.hash);
        }
        if (index_) {
          index_->add_edge(chunk_no(from), chunk_no(to), *relation, event_time,
                           Match{conn_.last_insert_rowid(), confidence, valid_to, std::nullopt});
        }
      }
      ++stats_.imported;
    } else if (align_) {
      const bool unchanged = same(match->confidence, confidence) && match->valid_to == valid_to;
      if (!dry_run_ && !unchanged) {
        fresh_ = false;  // a row written is rewritten: the counts would need the store
        TW_TRY(flush_chunks());
        TW_ASSIGN_OR_RETURN(auto stmt, conn_.prepare(kAlignEdge));
        stmt->bind(1, confidence).bind(2, valid_to).bind(3, match->id);
        TW_TRY(stmt->run());
        if (held) {
          held->confidence = MatchIndex::stored_real(confidence);
          held->valid_to = valid_to;
        }
      }
      ++stats_.aligned;
    } else {
      ++stats_.skipped_duplicate;
    }
    return ok_status();
  }

  Status meta_edge(const FlatLine& v) {
    auto linked = texts(v);
    auto relation = text_view(v, "relation");
    if (!linked || !relation) return invalid();
    const Linked& from = *linked->first;
    const Linked& to = *linked->second;
    const double confidence = number_member(v, "confidence").value_or(0.5);
    const int64_t discovered_at = whole_member(v, "discovered_at").value_or(now_);
    const auto valid_to = whole_member(v, "valid_to");
    const int64_t valid_from = whole_member(v, "valid_from").value_or(discovered_at);
    Match* held = nullptr;
    TW_ASSIGN_OR_RETURN(auto match,
                        find(kFindMeta, from, to, *relation, std::nullopt, &held));
    if (!match) {
      if (!dry_run_) {
        TW_TRY(insert_chunk(from, discovered_at));
        TW_TRY(insert_chunk(to, discovered_at));
        TW_TRY(flush_chunks());
        if (own_checks_ && !one_of(kMetaRelations, *relation)) TW_TRY(sqlite_checks_back());
        auto as_int = [](std::optional<bool> b) {
          return b ? std::optional<int64_t>(*b ? 1 : 0) : std::nullopt;
        };
        TW_ASSIGN_OR_RETURN(auto stmt, conn_.prepare(kInsertMeta));
        stmt->bind(1, from.content_id())
            .bind(2, to.content_id())
            .bind(3, *relation)
            .bind(4, text_view(v, "pattern"))
            .bind(5, confidence)
            .bind(6, discovered_at)
            .bind(7, valid_from)
            .bind(8, valid_to)
            .bind(9, whole_member(v, "strata_count"))
            .bind(10, text_view(v, "strata"))
            .bind(11, as_int(truth_member(v, "confounded")))
            .bind(12, as_int(truth_member(v, "simpson")));
        TW_TRY(stmt->run());
        if (fresh_) {
          ++loaded_metas_;
          loaded_ends_.push_back(from.hash);
          loaded_ends_.push_back(to.hash);
        }
        if (index_) {
          index_->add_meta(chunk_no(from), chunk_no(to), *relation,
                           Match{conn_.last_insert_rowid(), confidence, valid_to, valid_from});
        }
      }
      ++stats_.imported;
    } else if (align_) {
      const bool unchanged = same(match->confidence, confidence) && match->valid_to == valid_to &&
                             match->valid_from == std::optional<int64_t>(valid_from);
      if (!dry_run_ && !unchanged) {
        fresh_ = false;
        TW_TRY(flush_chunks());
        TW_ASSIGN_OR_RETURN(auto stmt, conn_.prepare(kAlignMeta));
        stmt->bind(1, confidence).bind(2, valid_from).bind(3, valid_to).bind(4, match->id);
        TW_TRY(stmt->run());
        if (held) {
          held->confidence = MatchIndex::stored_real(confidence);
          held->valid_to = valid_to;
          held->valid_from = valid_from;
        }
      }
      ++stats_.aligned;
    } else {
      ++stats_.skipped_duplicate;
    }
    return ok_status();
  }

  store::Connection& conn_;
  const std::optional<std::string>& task_tag_;
  const bool dry_run_;
  const bool align_;
  const int64_t now_;
  ImportStats stats_;
  FlatLine line_;                    // the line being read (its buffers reused)
  std::optional<MatchIndex> index_;  // every chunk and edge of the store, when loaded
  DeferredIndexes deferred_;
  bool edges_written_ = false;
  bool own_checks_ = false;  // SQLite skips the edge tables' CHECKs
  // Into an empty store: the counts of what was written, while no written row is rewritten.
  bool fresh_ = false;
  uint64_t loaded_edges_ = 0;
  uint64_t loaded_metas_ = 0;
  std::vector<uint64_t> loaded_ends_;  // text hashes at the ends of the counted rows
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // chunk id of a line -> its text
  std::unordered_map<std::string, Linked, IdHash, std::equal_to<>> ids_;
  std::unordered_set<std::string, IdHash, std::equal_to<>> written_;  // content ids present
  store::BulkPostings postings_;  // of the chunks this import added
  struct PendingChunk {
    std::string id;
    std::string text;
    int64_t created_at = 0;
  };
  std::vector<PendingChunk> pending_;  // chunk rows waiting for flush_chunks(), reused
  size_t pending_count_ = 0;
};

}  // namespace

std::string debug_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "Null";
    case json::value_t::boolean:
      return v.get<bool>() ? "Bool(true)" : "Bool(false)";
    case json::value_t::number_integer:
      return fmt::format("Number({})", v.get<int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("Number({})", v.get<uint64_t>());
    case json::value_t::number_float:
      return fmt::format("Number({})", format_json_float(v.get<double>()));
    case json::value_t::string:
      return fmt::format("String({})", debug_string(v.get<std::string>()));
    case json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += debug_json(e);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += debug_string(k) + ": " + debug_json(e);
      }
      return out + "}";
    }
    default:
      return "Null";
  }
}

Result<ImportStats> import_jsonl(const store::CausalStore& store, std::string_view text,
                                 const std::optional<std::string>& task_tag, bool dry_run,
                                 bool align) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  // A bulk import touches every page of the chunk, edge and posting indexes; with the pool's
  // small per-connection cache most of its time would go to re-reading pages.
  TW_ASSIGN_OR_RETURN(int64_t old_cache, cache_size(*conn));
  TW_TRY(conn->exec(fmt::format("PRAGMA cache_size={}", kImportCacheKib)));
  struct RestoreCache {
    store::Connection& conn;
    int64_t size;
    ~RestoreCache() { (void)conn.exec(fmt::format("PRAGMA cache_size={}", size)); }
  } restore{*conn, old_cache};
  // Where the load checks the edge tables' values itself, SQLite skips its CHECKs until the
  // import ends (see kEdgeRelations).
  bool own_checks = false;
  if (!dry_run) {
    TW_ASSIGN_OR_RETURN(int64_t ignoring, single_int(*conn, "PRAGMA ignore_check_constraints"));
    TW_ASSIGN_OR_RETURN(bool apply, own_checks_apply(*conn));
    own_checks = ignoring == 0 && apply;
  }
  struct RestoreChecks {
    store::Connection& conn;
    bool active;
    ~RestoreChecks() {
      // The connection goes back to the pool: it must check again. The pragma only sets a flag
      // of the connection; only a failure to compile it (out of memory) could leave it on.
      for (int tries = 0; active && tries < 3; ++tries) {
        active = !conn.exec("PRAGMA ignore_check_constraints=OFF").ok();
      }
    }
  } restore_checks{*conn, false};
  if (own_checks) {
    TW_TRY(conn->exec("PRAGMA ignore_check_constraints=ON"));
    restore_checks.active = true;
  }
  auto begun = dry_run ? store::Transaction::begin_deferred(*conn)
                       : store::Transaction::begin_immediate(*conn);
  if (!begun.ok()) return std::move(begun).error();
  store::Transaction tx = std::move(begun).value();
  Importer importer(*conn, task_tag, dry_run, align);
  if (own_checks) importer.skip_sqlite_checks();
  TW_TRY(importer.prepare(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1));
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    TW_TRY(importer.line(text.substr(start, end - start)));
    start = end + 1;
  }
  if (dry_run) {
    tx.rollback();
    return importer.stats();
  }
  TW_TRY(importer.finish());
  TW_TRY(tx.commit());
  return importer.stats();
}

}  // namespace tarnwick::cli::commands::io
