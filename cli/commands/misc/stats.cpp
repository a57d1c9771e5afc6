/*
 * Prints the stats report for one store: file size and schema version, chunk q_value figures, and
 * live and retired counts of edges and facts with per-relation and per-scope breakdowns. It also
 * prints the top task tags, the newest chunk time and, where their tables exist, fork pairs and
 * prediction accuracy. Every query runs on one pooled connection. Chunk figures and live-edge
 * groupings are each gathered in a single pass, and the remaining figures take one query each. The
 * exported helpers read label/count rows, format them, turn epoch seconds into a UTC date and
 * render byte sizes.
 */
#include "cli/commands/misc/stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "cli/lib.hpp"
#include "core/store/pool.hpp"
#include "core/store/predictions.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

constexpr std::string_view kUsage = "Usage: tarnwick stats [--db <PATH>]";

// At most this many task tags are listed, largest first.
constexpr size_t kTopTags = 5;
// Seconds outside kMinSecs..kMaxSecs are printed as raw numbers instead of dates.
constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Starts the year in March so that a leap day falls at its end. January and February become
  // months 10 and 11 of the previous year.
  y -= m <= 2;
  // Floors the division for negative years too, since C++ division truncates toward zero. For
  // example, y = -1 gives (-1-399)/400 = -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 +
  // 135080 - 719468 = 0.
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

// For example, {("a",3),("b",1)} gives "a (3), b (1)".
std::string joined_labels(const std::vector<LabelCount>& pairs) {
  std::string out;
  for (const std::string& item : format_label_counts(pairs)) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Flags come in pairs: "--db x --db y" keeps y, a lone "--db" is refused, and any other word is an
// unknown flag. Without --db, db_path() is used.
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

// Returns an empty string when nothing is resolved or pending. Ambiguous results are left out of
// the denominator: 10 resolved, 2 ambiguous and 6 correct gives 6/8 = 75%.
std::string prediction_line(const store::PredictionStats& p) {
  const int64_t pending = p.open;
  if (p.resolved <= 0) {
    if (pending > 0) return fmt::format("  predictions:       0 resolved · {} pending\n", pending);
    return {};
  }
  // When every resolved prediction was ambiguous, judged is 0 and accuracy shows "n/a" instead of
  // dividing by zero.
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

// CROSS JOIN keeps the forks as the outer loop: the planner would otherwise walk every edge in
// task-tag order to save a sort of the few fork rows.
constexpr std::string_view kForkDensitySql =
    "SELECT COALESCE(e.task_tag,'untagged'), COUNT(*)\n"
    "FROM decision_forks f CROSS JOIN causal_edges e ON e.id = f.edge_id_a\n"
    "GROUP BY e.task_tag HAVING COUNT(*) >= 1 ORDER BY 2 DESC LIMIT 5";

// The 0.5 defaults match the query's COALESCE fallbacks, so an empty table reports 0.5 throughout.
struct ChunkSummary {
  int64_t count = 0;
  double q_min = 0.5, q_max = 0.5, q_avg = 0.5;
  int64_t tuned = 0;
  std::optional<int64_t> newest;  // absent for an empty table or a non-integer time
};

// Every chunk figure in one pass over the table.
Result<ChunkSummary> chunk_summary(store::Connection& c) {
  // The SUM counts rows whose q_value lies more than 0.001 from 0.5, which the report calls tuned.
  TW_ASSIGN_OR_RETURN(
      store::CachedStatement q,
      c.prepare("SELECT COUNT(*), COALESCE(MIN(q_value), 0.5), COALESCE(MAX(q_value), 0.5), "
                "COALESCE(AVG(q_value), 0.5), COALESCE(SUM(ABS(q_value - 0.5) > 0.001), 0), "
                "MAX(created_at) FROM chunks"));
  TW_ASSIGN_OR_RETURN(bool row, q->step());
  if (!row) return store::db_error("Query returned no rows");
  ChunkSummary s;
  TW_ASSIGN_OR_RETURN(s.count, q->get_int64(0));
  TW_ASSIGN_OR_RETURN(s.q_min, q->get_double(1));
  TW_ASSIGN_OR_RETURN(s.q_max, q->get_double(2));
  TW_ASSIGN_OR_RETURN(s.q_avg, q->get_double(3));
  TW_ASSIGN_OR_RETURN(s.tuned, q->get_int64(4));
  // A failed read of MAX(created_at) leaves newest absent rather than failing the command.
  auto newest = q->get_int64(5);
  if (newest.ok()) s.newest = *newest;
  return s;
}

// A group key as GROUP BY sees it: NULL apart from every text.
using GroupKey = std::optional<std::string>;

struct GroupCount {
  GroupKey key;
  int64_t count = 0;
};

// Counts per text key (and for NULL) without building a key per row.
class GroupCounter {
 public:
  // Looks keys up by string_view through the transparent std::less<>, so a string is allocated
  // only the first time its key is seen.
  void add(store::Statement& q, int i) {
    if (q.is_null(i)) {
      ++nulls_;
      return;
    }
    const std::string_view key = q.text_view_at(i);
    auto it = counts_.find(key);
    if (it == counts_.end()) it = counts_.emplace(std::string(key), 0).first;
    ++it->second;
  }

  // Largest count first; equal counts in descending key order with NULL last, the order in
  // which the database's sorter hands out ties of "GROUP BY key ORDER BY 2 DESC".
  std::vector<GroupCount> ordered() const {
    std::vector<GroupCount> out;
    out.reserve(counts_.size() + 1);
    // Walking the map backwards gives descending key order, and the stable sort by count keeps
    // that order among ties. NULL, appended last, stays after the text keys with its count. For
    // example, {a:2, b:2, c:5, NULL:2} gives c 5, b 2, a 2, NULL 2.
    for (auto it = counts_.rbegin(); it != counts_.rend(); ++it) {
      out.push_back({it->first, it->second});
    }
    if (nulls_ > 0) out.push_back({std::nullopt, nulls_});
    std::stable_sort(out.begin(), out.end(),
                     [](const GroupCount& a, const GroupCount& b) { return a.count > b.count; });
    return out;
  }

 private:
  std::map<std::string, int64_t, std::less<>> counts_;
  int64_t nulls_ = 0;
};

struct LiveEdgeSummary {
  std::vector<GroupCount> relations;
  std::vector<GroupCount> tags;
  int64_t with_context = 0;
};

// Relations, task tags and context fingerprints of the live edges in one pass, instead of one
// grouping query each. Most edges are live in a working store, so the table is read straight
// through unless the retired ones are the majority.
Result<LiveEdgeSummary> live_edge_summary(store::Connection& c, int64_t live, int64_t retired) {
  // NOT INDEXED forces a straight read of the table and is chosen when live edges are at least as
  // many as retired ones. kSeek leaves the access path to the planner.
  static constexpr std::string_view kScan =
      "SELECT relation, task_tag, context_fingerprint IS NOT NULL FROM causal_edges NOT INDEXED "
      "WHERE valid_to IS NULL";
  static constexpr std::string_view kSeek =
      "SELECT relation, task_tag, context_fingerprint IS NOT NULL FROM causal_edges "
      "WHERE valid_to IS NULL";
  TW_ASSIGN_OR_RETURN(store::CachedStatement q, c.prepare(live >= retired ? kScan : kSeek));
  GroupCounter relations;
  GroupCounter tags;
  LiveEdgeSummary s;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, q->step());
    if (!row) break;
    relations.add(*q, 0);
    tags.add(*q, 1);
    // Column 2 is 0 or 1, so the sum counts live edges that have a context fingerprint.
    s.with_context += q->int64_at(2);
  }
  s.relations = relations.ordered();
  s.tags = tags.ordered();
  return s;
}

}  // namespace

// Reads the first column of the first row. A query that returns no rows is an error, not zero.
Result<int64_t> query_i64(store::Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(store::CachedStatement stmt, conn.prepare(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return store::db_error("Query returned no rows");
  return stmt->get_int64(0);
}

// Rows whose label comes back absent are skipped, so NULL groups never reach the caller.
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

// Truncating division moves a negative time with a remainder back one day. For example, -1 gives
// days -1 and rem 86399, which is 1969-12-31 23:59:59.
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
  // Subtracting the leap days within the era makes the quotient by 365 land on the right year, in
  // the range 0..399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp is the March-based month 0..11. Months 10 and 11 are January and February, which belong to
  // the next civil year, so t.month <= 2 adds one to the year.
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
  // Years 0..9999 get four digits. Other years get an explicit sign and at least five characters,
  // for example -1 as "-0001" and 10000 as "+10000".
  const std::string year = t.year >= 0 && t.year <= 9999 ? fmt::format("{:04}", t.year)
                                                         : fmt::format("{:+05}", t.year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

// Units go up by 1024 and stop at GiB. For example, 1536 bytes gives "1.5 KiB" and 5 TiB gives
// "5120.0 GiB".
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
  // A failed size read shows as 0 B, and the command goes on to open the store.
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) size = 0;

  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(path));
  TW_ASSIGN_OR_RETURN(store::PooledConn conn, store::checkout_connection(db));
  store::Connection& c = conn.conn();

  TW_ASSIGN_OR_RETURN(int64_t version, query_i64(c, "PRAGMA user_version"));
  TW_ASSIGN_OR_RETURN(const ChunkSummary chunks, chunk_summary(c));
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

  out << fmt::format("tarnwick stats — {}\n", path);
  out << fmt::format("  file: {} · schema v{}\n", format_size(size), version);
  out << "\n";
  out << fmt::format(
      "  chunks:            {}  (q_value {}–{}, avg {}; {} tuned by consolidation)\n",
      chunks.count, numfmt::fixed(chunks.q_min, 2), numfmt::fixed(chunks.q_max, 2),
      numfmt::fixed(chunks.q_avg, 3), chunks.tuned);
  out << fmt::format("  causal edges:      {} active · {} invalidated\n", live_edges,
                     retired_edges);
  TW_ASSIGN_OR_RETURN(const LiveEdgeSummary live, live_edge_summary(c, live_edges, retired_edges));
  for (const GroupCount& g : live.relations) {
    // NULL relations are counted but not listed.
    if (g.key) out << fmt::format("      {:<14} {}\n", terminal_text::visible(*g.key), g.count);
  }
  out << fmt::format("  facts:             {} active · {} superseded/invalidated\n", live_facts,
                     retired_facts);
  TW_ASSIGN_OR_RETURN(auto scopes,
                      list_query(c, "SELECT scope, COUNT(*) FROM agent_facts WHERE valid_to IS "
                                    "NULL GROUP BY scope ORDER BY 2 DESC"));
  for (const auto& [scope, count] : scopes) {
    out << fmt::format("      {:<14} {}\n", terminal_text::visible(scope), count);
  }
  out << fmt::format("  meta edges:        {}\n", meta_edges);
  out << fmt::format("  co-occurrence:     {}\n", cooccurrence);
  out << fmt::format("  edge embeddings:   {}\n", embeddings);
  out << "\n";

  // A NULL task tag, unlike a NULL relation, is listed as "untagged" in its place among the top
  // five.
  std::vector<LabelCount> tags;
  for (const GroupCount& g : live.tags) {
    if (tags.size() == kTopTags) break;
    tags.emplace_back(g.key ? *g.key : std::string("untagged"), g.count);
  }
  if (!tags.empty()) {
    out << fmt::format("  top task tags:     {}\n", terminal_text::visible(joined_labels(tags)));
  }
  if (chunks.newest) {
    const auto t = utc_from_epoch_secs(*chunks.newest);
    out << fmt::format("  latest memory:     {}\n",
                       t ? format_utc_time(*t) : std::to_string(*chunks.newest));
  }

  // Checks that the table exists first, so an older store still gets a report without the fork
  // section.
  TW_ASSIGN_OR_RETURN(int64_t fork_table,
                      query_i64(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                                   "name='decision_forks'"));
  if (fork_table == 1) {
    TW_ASSIGN_OR_RETURN(int64_t pairs, query_i64(c, "SELECT COUNT(*) FROM decision_forks"));
    out << fmt::format("  context edges:     {} (v14 abduction substrate)\n", live.with_context);
    out << fmt::format("  fork pairs:        {} (same-context natural experiments)\n", pairs);
    TW_ASSIGN_OR_RETURN(auto density, list_query(c, kForkDensitySql));
    if (!density.empty()) {
      out << fmt::format("      fork density:  {}\n",
                         terminal_text::visible(joined_labels(density)));
      out << "      (Phase-3 trigger: >= 30 pairs in one task_tag)\n";
    }
  }

  TW_ASSIGN_OR_RETURN(int64_t prediction_table,
                      query_i64(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                                   "name='pending_predictions'"));
  if (prediction_table == 1) {
    // A failure here drops the predictions line rather than failing the command.
    auto p = store::prediction_stats(db);
    if (p.ok()) out << prediction_line(*p);
  }
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::misc
