#include "cli/commands/io/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "cli/commands/io/json_line.hpp"
#include "cli/commands/io/redact.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/util/clock.hpp"
#include "core/util/fnv.hpp"

namespace tarnwick::cli::commands::io {
namespace {

namespace fs = std::filesystem;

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

constexpr std::string_view kUsage =
    "Usage: tarnwick export <file.jsonl> [--db <PATH>] [--task-tag X] [--min-confidence 0.5] "
    "[--since <unix_ts>] [--include-invalidated] [--no-redact]\n"
    "  Text is best-effort redacted (sk-\u2026, Bearer, password=\u2026, private-key headers) "
    "unless --no-redact.";

// Adds the text under its content id unless the id is already there; returns the id. A count
// keeps the ids alone.
std::string note_chunk(ChunkTable& table, std::string_view text, int64_t created_at,
                       bool keep_text = true) {
  std::string id = content_chunk_id(text);
  if (table.find(id) == table.end()) {
    table.try_emplace(id, keep_text ? std::string(text) : std::string(), created_at);
  }
  return id;
}

// A text column read in place; a NULL or another type is the checked read's error.
Result<std::string_view> text_at(const store::Statement& stmt, int i) {
  if (stmt.column_type(i) != SQLITE_TEXT) {
    TW_ASSIGN_OR_RETURN(auto unused, stmt.get_text(i));
    (void)unused;
  }
  return stmt.text_view_at(i);
}

Result<std::optional<bool>> truth_at(const store::Statement& stmt, int i) {
  TW_ASSIGN_OR_RETURN(auto v, stmt.get_opt_int64(i));
  if (!v) return std::optional<bool>();
  return std::optional<bool>(*v != 0);
}

Status export_edge_lines(store::Connection& conn, std::string_view edge_sql,
                         const ExportOptions& options, ChunkTable& chunks,
                         std::vector<std::string>& edge_lines,
                         std::vector<std::string>& meta_lines, ExportSummary* counts = nullptr) {
  // Counting reads the same rows and notes the same ids, but encodes no line.
  const bool encode = counts == nullptr;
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
      TW_ASSIGN_OR_RETURN(auto relation, stmt->get_text(6));
      TW_ASSIGN_OR_RETURN(auto confidence, stmt->get_double(7));
      TW_ASSIGN_OR_RETURN(auto task_tag, stmt->get_opt_text(8));
      TW_ASSIGN_OR_RETURN(auto event_time, stmt->get_int64(9));
      TW_ASSIGN_OR_RETURN(auto discovered_at, stmt->get_int64(10));
      TW_ASSIGN_OR_RETURN(auto valid_to, stmt->get_opt_int64(11));
      TW_ASSIGN_OR_RETURN(auto discovered_by, stmt->get_text(12));
      TW_ASSIGN_OR_RETURN(auto polarity, stmt->get_opt_text(13));
      const std::string from_id = note_chunk(chunks, from_text, from_created, encode);
      const std::string to_id = note_chunk(chunks, to_text, to_created, encode);
      if (!encode) {
        ++counts->edges;
        continue;
      }
      edge_lines.push_back(JsonLine()
                               .f64("confidence", confidence)
                               .i64("discovered_at", discovered_at)
                               .str("discovered_by", discovered_by)
                               .i64("event_time", event_time)
                               .str("from_id", from_id)
                               .opt_str("outcome_polarity", polarity)
                               .str("relation", relation)
                               .opt_str("task_tag", task_tag)
                               .str("to_id", to_id)
                               .str("type", "edge")
                               .i64("valid_to", valid_to)
                               .finish());
    }
  }
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn.prepare(options.include_invalidated ? kMetaQueryAll : kMetaQueryValid));
  while (true) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) break;
    TW_ASSIGN_OR_RETURN(auto from_text, text_at(*stmt, 1));
    TW_ASSIGN_OR_RETURN(auto from_created, stmt->get_int64(2));
    TW_ASSIGN_OR_RETURN(auto to_text, text_at(*stmt, 4));
    TW_ASSIGN_OR_RETURN(auto to_created, stmt->get_int64(5));
    TW_ASSIGN_OR_RETURN(auto relation, stmt->get_text(6));
    TW_ASSIGN_OR_RETURN(auto pattern, stmt->get_opt_text(7));
    TW_ASSIGN_OR_RETURN(auto confidence, stmt->get_double(8));
    TW_ASSIGN_OR_RETURN(auto discovered_at, stmt->get_int64(9));
    TW_ASSIGN_OR_RETURN(auto valid_to, stmt->get_opt_int64(10));
    TW_ASSIGN_OR_RETURN(auto strata_count, stmt->get_opt_int64(11));
    TW_ASSIGN_OR_RETURN(auto strata, stmt->get_opt_text(12));
    TW_ASSIGN_OR_RETURN(auto confounded, truth_at(*stmt, 13));
    TW_ASSIGN_OR_RETURN(auto simpson, truth_at(*stmt, 14));
    TW_ASSIGN_OR_RETURN(auto valid_from, stmt->get_opt_int64(15));
    const std::string from_id = note_chunk(chunks, from_text, from_created, encode);
    const std::string to_id = note_chunk(chunks, to_text, to_created, encode);
    if (!encode) {
      ++counts->meta_edges;
      continue;
    }
    meta_lines.push_back(JsonLine()
                             .f64("confidence", confidence)
                             .boolean("confounded", confounded)
                             .i64("discovered_at", discovered_at)
                             .str("from_id", from_id)
                             .opt_str("pattern", pattern)
                             .str("relation", relation)
                             .boolean("simpson", simpson)
                             .opt_str("strata", strata)
                             .i64("strata_count", strata_count)
                             .str("to_id", to_id)
                             .str("type", "meta_edge")
                             .i64("valid_from", valid_from)
                             .i64("valid_to", valid_to)
                             .finish());
  }
  return ok_status();
}

Error usage_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, fmt::format("{}\n{}", message, kUsage));
}

Error os_error(int errnum) { return Error(ErrorCode::kIo, std::strerror(errnum)); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

// Regular files (and new ones) are replaced by a renamed temp file in the same folder, so a
// failed write leaves the old file whole; FIFOs and devices are written as they are.
Status write_export_file(const std::string& target, std::string_view bytes, bool owner_only) {
  fs::path path(target);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    Status s = write_all(fd, bytes);
    ::close(fd);
    return s;
  }
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return Error(ErrorCode::kIo, ec.message());
    path = resolved;
  }
  static std::atomic<uint64_t> counter{0};
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path temp =
      dir / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        owner_only ? 0600 : 0666);
  if (fd < 0) return os_error(errno);
  Status s = write_all(fd, bytes);
  if (s.ok() && ::fsync(fd) != 0) s = os_error(errno);
  if (::close(fd) != 0 && s.ok()) s = os_error(errno);
  if (s.ok() && ::rename(temp.c_str(), path.c_str()) != 0) s = os_error(errno);
  if (!s.ok()) ::unlink(temp.c_str());
  return s;
}

}  // namespace

std::string content_chunk_id(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t h = util::fnv1a64(text);
  std::string id = "imp0000000000000000";
  for (size_t i = id.size(); i-- > 3; h >>= 4) id[i] = kHex[h & 0xF];
  return id;
}

std::vector<const ChunkTable::value_type*> sort_chunk_lines(const ChunkTable& table) {
  // Ids are the table's keys, so no two are equal and the order is total.
  std::vector<const ChunkTable::value_type*> entries;
  entries.reserve(table.size());
  for (const auto& e : table) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

namespace {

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
  ChunkTable chunks;
  std::vector<std::string> unused;
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_TRY(export_edge_lines(*conn, edge_query(options), options, chunks, unused, unused, &summary));
  summary.chunks = chunks.size();
  return summary;
}

Result<ExportSummary> export_jsonl(const store::CausalStore& store, const ExportOptions& options) {
  ExportSummary summary;
  summary.lines.push_back(JsonLine()
                              .i64("exported_at", clock::now_unix())
                              .i64("format_version", 1)
                              .str("source", "tarnwick")
                              .str("type", "header")
                              .finish());
  const std::string edge_sql = edge_query(options);
  ChunkTable chunks;
  std::vector<std::string> edge_lines;
  std::vector<std::string> meta_lines;
  {
    TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
    TW_TRY(export_edge_lines(*conn, edge_sql, options, chunks, edge_lines, meta_lines));
  }
  const auto sorted = sort_chunk_lines(chunks);
  summary.lines.reserve(1 + sorted.size() + edge_lines.size() + meta_lines.size());
  for (const auto* chunk : sorted) {
    const auto& [id, entry] = *chunk;
    std::string redacted;
    std::string_view text = entry.first;
    if (options.redact) {
      Redacted r = redact_text(entry.first);
      summary.redacted += r.hits;
      redacted = std::move(r.text);
      text = redacted;
    }
    summary.lines.push_back(JsonLine()
                                .i64("created_at", entry.second)
                                .str("id", id)
                                .str("text", text)
                                .str("type", "chunk")
                                .finish());
  }
  summary.chunks = sorted.size();
  summary.edges = edge_lines.size();
  summary.meta_edges = meta_lines.size();
  for (auto& l : edge_lines) summary.lines.push_back(std::move(l));
  for (auto& l : meta_lines) summary.lines.push_back(std::move(l));
  return summary;
}

CommandResult export_command(const Args& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> db;
  std::optional<std::string> file;
  ExportOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--db") {
      if (!has_value) return usage_error("--db requires a path");
      db = args[++i];
    } else if (a == "--task-tag") {
      if (!has_value) return usage_error("--task-tag requires a value");
      options.task_tag = args[++i];
    } else if (a == "--min-confidence") {
      if (!has_value) return usage_error("--min-confidence requires a number");
      const std::string& v = args[++i];
      auto f = options::parse_f64(v);
      if (!f) {
        return Error(ErrorCode::kInvalidArgument,
                     fmt::format("--min-confidence must be a float, got: {}", v));
      }
      options.min_confidence = *f;
    } else if (a == "--since") {
      if (!has_value) return usage_error("--since requires a unix timestamp");
      const std::string& v = args[++i];
      auto n = options::parse_i64(v);
      if (!n) {
        return Error(ErrorCode::kInvalidArgument,
                     fmt::format("--since must be an integer, got: {}", v));
      }
      options.since = *n;
    } else if (a == "--include-invalidated") {
      options.include_invalidated = true;
    } else if (a == "--no-redact") {
      options.redact = false;
    } else if (options::looks_like_flag(a)) {
      return usage_error(fmt::format("unknown flag: {}", a));
    } else if (file) {
      return usage_error(fmt::format("unexpected extra argument: {}", a));
    } else {
      file = a;
    }
  }
  if (!file) {
    err << kUsage << "\n";
    err.flush();
    return 1;
  }
  const std::string path = db ? *db : cli::db_path();
  ExportSummary summary;
  {
    TW_ASSIGN_OR_RETURN(auto store, cli::open_store(path));
    TW_ASSIGN_OR_RETURN(summary, export_jsonl(store, options));
  }
  size_t total = 0;
  for (const auto& l : summary.lines) total += l.size() + 1;
  std::string text;
  text.reserve(total);
  for (const auto& l : summary.lines) {
    text += l;
    text.push_back('\n');
  }
  TW_TRY(write_export_file(*file, text, !options.redact));
  out << "=== Export complete ===\n"
      << "DB:   " << path << "\n"
      << "File: " << *file << "\n"
      << "  chunks:      " << summary.chunks << "\n"
      << "  edges:       " << summary.edges << "\n"
      << "  meta edges:  " << summary.meta_edges << "\n"
      << "  redacted:    " << summary.redacted << (options.redact ? "" : " (redaction disabled)")
      << "\n";
  return 0;
}

}  // namespace tarnwick::cli::commands::io
