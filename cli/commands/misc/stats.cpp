#include "cli/commands/misc/stats.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "cli/lib.hpp"
#include "core/store/pool.hpp"
#include "core/store/predictions.hpp"
#include "core/util/numfmt.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

constexpr std::string_view kUsage = "Usage: tarnwick stats [--db <PATH>]";

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int64_t kMinSecs = days_from_civil(kMinYear, 1, 1) * 86400;
constexpr int64_t kMaxSecs = days_from_civil(kMaxYear, 12, 31) * 86400 + 86399;

Result<std::optional<std::string>> opt_label(store::Statement& rows) {
  return rows.get_opt_text(0);
}

Result<std::vector<LabelCount>> list_query(store::Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(store::CachedStatement stmt, conn.prepare(sql));
  return collect_label_counts(*stmt);
}

std::string joined_labels(const std::vector<LabelCount>& pairs) {
  std::string out;
  for (const std::string& item : format_label_counts(pairs)) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

Result<std::string> parse_stats_args(const Args& args) {
  std::optional<std::string> path;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--db") {
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("unknown flag: {}\n{}", args[i], kUsage));
    }
    if (i + 1 >= args.size()) {
      return Error(ErrorCode::kInvalidArgument, fmt::format("--db requires a path\n{}", kUsage));
    }
    path = args[i + 1];
  }
  return path ? *path : db_path();
}

std::string prediction_line(const store::PredictionStats& p) {
  const int64_t pending = p.open;
  if (p.resolved <= 0) {
    if (pending > 0) return fmt::format("  predictions:       0 resolved · {} pending\n", pending);
    return {};
  }
  const int64_t judged = p.resolved - p.ambiguous;
  const std::string accuracy =
      judged <= 0 ? std::string("n/a")
                  : numfmt::fixed(static_cast<double>(p.correct) / static_cast<double>(judged) *
                                      100.0,
                                  0) +
                        "%";
  return fmt::format("  predictions:       {} resolved ({} accuracy, {} ambiguous) · {} pending\n",
                     p.resolved, accuracy, p.ambiguous, pending);
}

constexpr std::string_view kForkDensitySql =
    "SELECT COALESCE(e.task_tag,'untagged'), COUNT(*)\n"
    "FROM decision_forks f JOIN causal_edges e ON e.id = f.edge_id_a\n"
    "GROUP BY e.task_tag HAVING COUNT(*) >= 1 ORDER BY 2 DESC LIMIT 5";

}  // namespace

Result<int64_t> query_i64(store::Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(store::CachedStatement stmt, conn.prepare(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return store::db_error("Query returned no rows");
  return stmt->get_int64(0);
}

Result<std::optional<LabelCount>> next_label_count_row(store::Statement& rows) {
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, rows.step());
    if (!row) return std::optional<LabelCount>();
    TW_ASSIGN_OR_RETURN(std::optional<std::string> label, opt_label(rows));
    TW_ASSIGN_OR_RETURN(int64_t count, rows.get_int64(1));
    if (!label) continue;
    return std::optional<LabelCount>(LabelCount(std::move(*label), count));
  }
}

Result<std::vector<LabelCount>> collect_label_counts(store::Statement& rows) {
  std::vector<LabelCount> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(std::optional<LabelCount> next, next_label_count_row(rows));
    if (!next) return out;
    out.push_back(std::move(*next));
  }
}

std::vector<std::string> format_label_counts(const std::vector<LabelCount>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [label, count] : pairs) out.push_back(fmt::format("{} ({})", label, count));
  return out;
}

std::optional<UtcTime> utc_from_epoch_secs(int64_t secs) {
  if (secs < kMinSecs || secs > kMaxSecs) return std::nullopt;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date of a day count (the inverse of days_from_civil).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  UtcTime t;
  t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2);
  t.hour = static_cast<unsigned>(rem / 3600);
  t.minute = static_cast<unsigned>(rem % 3600 / 60);
  t.second = static_cast<unsigned>(rem % 60);
  return t;
}

std::string format_utc_time(const UtcTime& t) {
  const std::string year = t.year >= 0 && t.year <= 9999 ? fmt::format("{:04}", t.year)
                                                         : fmt::format("{:+05}", t.year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{} {}", numfmt::fixed(value, 1), kUnits[unit]);
}

CommandResult stats(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  TW_ASSIGN_OR_RETURN(const std::string path, parse_stats_args(args));

  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) size = 0;

  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(path));
  TW_ASSIGN_OR_RETURN(store::PooledConn conn, store::checkout_connection(db));
  store::Connection& c = conn.conn();

  TW_ASSIGN_OR_RETURN(int64_t version, query_i64(c, "PRAGMA user_version"));
  TW_ASSIGN_OR_RETURN(int64_t chunks, query_i64(c, "SELECT COUNT(*) FROM chunks"));
  double q_min = 0.5, q_max = 0.5, q_avg = 0.5;
  {
    TW_ASSIGN_OR_RETURN(store::CachedStatement q,
                        c.prepare("SELECT COALESCE(MIN(q_value), 0.5), COALESCE(MAX(q_value), "
                                  "0.5), COALESCE(AVG(q_value), 0.5) FROM chunks"));
    TW_ASSIGN_OR_RETURN(bool row, q->step());
    if (!row) return store::db_error("Query returned no rows");
    TW_ASSIGN_OR_RETURN(q_min, q->get_double(0));
    TW_ASSIGN_OR_RETURN(q_max, q->get_double(1));
    TW_ASSIGN_OR_RETURN(q_avg, q->get_double(2));
  }
  TW_ASSIGN_OR_RETURN(int64_t tuned,
                      query_i64(c, "SELECT COUNT(*) FROM chunks WHERE ABS(q_value - 0.5) > 0.001"));
  TW_ASSIGN_OR_RETURN(int64_t live_edges,
                      query_i64(c, "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NULL"));
  TW_ASSIGN_OR_RETURN(int64_t retired_edges,
                      query_i64(c, "SELECT COUNT(*) FROM causal_edges WHERE valid_to IS NOT NULL"));
  TW_ASSIGN_OR_RETURN(int64_t live_facts,
                      query_i64(c, "SELECT COUNT(*) FROM agent_facts WHERE valid_to IS NULL"));
  TW_ASSIGN_OR_RETURN(int64_t retired_facts,
                      query_i64(c, "SELECT COUNT(*) FROM agent_facts WHERE valid_to IS NOT NULL"));
  TW_ASSIGN_OR_RETURN(int64_t meta_edges, query_i64(c, "SELECT COUNT(*) FROM meta_causal_edges"));
  TW_ASSIGN_OR_RETURN(int64_t cooccurrence,
                      query_i64(c, "SELECT COUNT(*) FROM cooccurrence_edges"));
  TW_ASSIGN_OR_RETURN(int64_t embeddings, query_i64(c, "SELECT COUNT(*) FROM edge_embeddings"));
  // An empty table gives NULL: the line is then left out, as is any failure here.
  auto newest = query_i64(c, "SELECT MAX(created_at) FROM chunks");

  out << fmt::format("tarnwick stats — {}\n", path);
  out << fmt::format("  file: {} · schema v{}\n", format_size(size), version);
  out << "\n";
  out << fmt::format(
      "  chunks:            {}  (q_value {}–{}, avg {}; {} tuned by consolidation)\n", chunks,
      numfmt::fixed(q_min, 2), numfmt::fixed(q_max, 2), numfmt::fixed(q_avg, 3), tuned);
  out << fmt::format("  causal edges:      {} active · {} invalidated\n", live_edges,
                     retired_edges);
  {
    TW_ASSIGN_OR_RETURN(store::CachedStatement rel,
                        c.prepare("SELECT relation, COUNT(*) FROM causal_edges WHERE valid_to IS "
                                  "NULL GROUP BY relation ORDER BY 2 DESC"));
    for (;;) {
      TW_ASSIGN_OR_RETURN(std::optional<LabelCount> row, next_label_count_row(*rel));
      if (!row) break;
      out << fmt::format("      {:<14} {}\n", row->first, row->second);
    }
  }
  out << fmt::format("  facts:             {} active · {} superseded/invalidated\n", live_facts,
                     retired_facts);
  TW_ASSIGN_OR_RETURN(auto scopes, list_query(c, "SELECT scope, COUNT(*) FROM agent_facts WHERE "
                                                 "valid_to IS NULL GROUP BY scope ORDER BY 2 DESC"));
  for (const auto& [scope, count] : scopes) out << fmt::format("      {:<14} {}\n", scope, count);
  out << fmt::format("  meta edges:        {}\n", meta_edges);
  out << fmt::format("  co-occurrence:     {}\n", cooccurrence);
  out << fmt::format("  edge embeddings:   {}\n", embeddings);
  out << "\n";

  TW_ASSIGN_OR_RETURN(auto tags,
                      list_query(c, "SELECT COALESCE(task_tag,'untagged'), COUNT(*) FROM "
                                    "causal_edges WHERE valid_to IS NULL GROUP BY task_tag ORDER "
                                    "BY 2 DESC LIMIT 5"));
  if (!tags.empty()) out << fmt::format("  top task tags:     {}\n", joined_labels(tags));
  if (newest.ok()) {
    const auto t = utc_from_epoch_secs(*newest);
    out << fmt::format("  latest memory:     {}\n",
                       t ? format_utc_time(*t) : std::to_string(*newest));
  }

  TW_ASSIGN_OR_RETURN(int64_t fork_table,
                      query_i64(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                                   "name='decision_forks'"));
  if (fork_table == 1) {
    TW_ASSIGN_OR_RETURN(int64_t pairs, query_i64(c, "SELECT COUNT(*) FROM decision_forks"));
    TW_ASSIGN_OR_RETURN(int64_t context_edges,
                        query_i64(c, "SELECT COUNT(*) FROM causal_edges WHERE "
                                     "context_fingerprint IS NOT NULL AND valid_to IS NULL"));
    out << fmt::format("  context edges:     {} (v14 abduction substrate)\n", context_edges);
    out << fmt::format("  fork pairs:        {} (same-context natural experiments)\n", pairs);
    TW_ASSIGN_OR_RETURN(auto density, list_query(c, kForkDensitySql));
    if (!density.empty()) {
      out << fmt::format("      fork density:  {}\n", joined_labels(density));
      out << "      (Phase-3 trigger: >= 30 pairs in one task_tag)\n";
    }
  }

  TW_ASSIGN_OR_RETURN(int64_t prediction_table,
                      query_i64(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                                   "name='pending_predictions'"));
  if (prediction_table == 1) {
    auto p = store::prediction_stats(db);
    if (p.ok()) out << prediction_line(*p);
  }
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::misc
