#include "core/store/edges.hpp"

#include <fmt/format.h>

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>

#include "core/store/errors.hpp"

namespace tarnwick::store {

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view s, size_t& i) {
  while (i < s.size() && json_space(s[i])) ++i;
}

// One JSON number that must be an integer in the signed 64-bit range.
bool read_integer(std::string_view s, size_t& i, int64_t& out) {
  size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  // A fraction or exponent makes it a float, which is no integer element.
  if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return false;
  auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + i, out);
  return ec == std::errc() && ptr == s.data() + i;
}

Result<std::vector<EdgeRow>> collect_edges(Statement& stmt) {
  std::vector<EdgeRow> out;
  for (;;) {
    auto row = stmt.step();
    if (!row.ok()) return query_failed(row.error());
    if (!*row) return out;
    auto edge = read_edge_row(stmt);
    if (!edge.ok()) return query_failed(edge.error());
    out.push_back(std::move(*edge));
  }
}

Result<int64_t> count_rows(const CausalStore& store, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return db_error("Query returned no rows");
  return stmt->get_int64(0);
}

}  // namespace

std::optional<std::vector<int64_t>> parse_id_list(std::string_view s) {
  size_t i = 0;
  skip_space(s, i);
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  ++i;
  std::vector<int64_t> ids;
  skip_space(s, i);
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip_space(s, i);
      int64_t v = 0;
      if (!read_integer(s, i, v)) return std::nullopt;
      ids.push_back(v);
      skip_space(s, i);
      if (i >= s.size()) return std::nullopt;
      if (s[i] == ']') {
        ++i;
        break;
      }
      if (s[i] != ',') return std::nullopt;
      ++i;
    }
  }
  skip_space(s, i);
  if (i != s.size()) return std::nullopt;
  return ids;
}

Result<EdgeRow> read_edge_row(const Statement& r) {
  EdgeRow e;
  TW_ASSIGN_OR_RETURN(e.id, r.get_int64(0));
  TW_ASSIGN_OR_RETURN(e.from_id, r.get_text(1));
  TW_ASSIGN_OR_RETURN(e.decision, r.get_text(2));
  TW_ASSIGN_OR_RETURN(e.to_id, r.get_text(3));
  TW_ASSIGN_OR_RETURN(e.outcome, r.get_text(4));
  TW_ASSIGN_OR_RETURN(e.relation, r.get_text(5));
  TW_ASSIGN_OR_RETURN(e.confidence, r.get_double(6));
  TW_ASSIGN_OR_RETURN(e.task_tag, r.get_opt_text(7));
  TW_ASSIGN_OR_RETURN(e.event_time, r.get_int64(8));
  TW_ASSIGN_OR_RETURN(e.valid_to, r.get_opt_int64(9));
  TW_ASSIGN_OR_RETURN(e.access_count, r.get_int64(10));
  TW_ASSIGN_OR_RETURN(e.last_accessed_at, r.get_opt_int64(11));
  TW_ASSIGN_OR_RETURN(e.discovered_by, r.get_text(12));
  TW_ASSIGN_OR_RETURN(e.discovered_at, r.get_int64(13));
  TW_ASSIGN_OR_RETURN(e.outcome_polarity, r.get_opt_text(14));
  TW_ASSIGN_OR_RETURN(e.superseded_by, r.get_opt_int64(15));
  TW_ASSIGN_OR_RETURN(e.context_fingerprint, r.get_opt_text(16));
  TW_ASSIGN_OR_RETURN(e.context_text, r.get_opt_text(17));
  if (r.column_type(18) == SQLITE_TEXT) e.influenced_by = parse_id_list(r.text_view_at(18));
  return e;
}

Result<std::vector<EdgeRow>> list_valid_edges(const CausalStore& store) {
  static const std::string kSql = fmt::format(
      "SELECT {}{}WHERE ce.valid_to IS NULL ORDER BY ce.id", EDGE_COLUMNS, EDGE_FROM);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kSql));
  return collect_edges(*stmt);
}

Result<std::optional<EdgeRow>> get_edge(const CausalStore& store, int64_t edge_id) {
  static const std::string kSql =
      fmt::format("SELECT {}{}WHERE ce.id = ?1", EDGE_COLUMNS, EDGE_FROM);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kSql));
  stmt->bind(1, edge_id);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return std::optional<EdgeRow>();
  TW_ASSIGN_OR_RETURN(EdgeRow edge, read_edge_row(*stmt));
  return std::optional<EdgeRow>(std::move(edge));
}

Result<int64_t> count_edges(const CausalStore& store) {
  return count_rows(store, "SELECT COUNT(*) FROM causal_edges");
}

Result<PairLiveness> read_pair_liveness(const CausalStore& store, std::string_view from_id,
                                        std::string_view to_id) {
  // One statement, so both figures come from one snapshot.
  static const std::string kSql = fmt::format(
      "SELECT ({}), (SELECT COALESCE(MAX(id), 0) FROM causal_edges)", kPairLiveMaxSql);
  TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kSql));
  stmt->bind(1, from_id).bind(2, to_id);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  PairLiveness out;
  if (!row) return out;
  TW_ASSIGN_OR_RETURN(out.live_max_id, stmt->get_int64(0));
  TW_ASSIGN_OR_RETURN(out.max_edge_id, stmt->get_int64(1));
  return out;
}

Result<int64_t> count_chunks(const CausalStore& store) {
  return count_rows(store, "SELECT COUNT(*) FROM chunks");
}

namespace {

// Processes writing one file each hand out sequence values from their own counter, and ids of one
// second built from equal values would clash. So the first file open of each process (a forked
// child counts as a new process) also lifts the counter by a random 32-bit distance: two
// processes then share a stretch of values only when their starts fall within the number of
// ids they write, about one chance in hundreds of thousands for a million ids.
std::atomic<pid_t> g_spread_for{0};

uint64_t spread_once_per_process() {
  const pid_t me = ::getpid();
  pid_t before = g_spread_for.load();
  if (before == me || !g_spread_for.compare_exchange_strong(before, me)) return 0;
  uint32_t spread = 0;
  if (::getrandom(&spread, sizeof spread, 0) != static_cast<ssize_t>(sizeof spread)) {
    // No kernel randomness: the time and the process id still differ between processes.
    spread = static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() * 2654435761u ^
        static_cast<uint64_t>(me) << 16);
  }
  return spread;
}

}  // namespace

void seed_distill_sequence(Connection& conn) {
  uint64_t seed = 1;
  // Counts ids matching "distill:%" (LIKE, so in any ASCII case), "d[0-9]*" or "o[0-9]*" as key
  // ranges of the primary key instead of testing the patterns on every chunk of a large store.
  auto stmt = conn.prepare(
      "SELECT (SELECT COUNT(*) FROM chunks WHERE id >= 'd0' AND id < 'd:') + "
      "(SELECT COUNT(*) FROM chunks WHERE id >= 'o0' AND id < 'o:') + "
      "(SELECT COUNT(*) FROM chunks WHERE ((id >= 'di' AND id < 'dj') OR (id >= 'dI' AND "
      "id < 'dJ') OR (id >= 'Di' AND id < 'Dj') OR (id >= 'DI' AND id < 'DJ')) AND "
      "id LIKE 'distill:%')");
  if (stmt.ok()) {
    auto row = (*stmt)->step();
    if (row.ok() && *row) seed = static_cast<uint64_t>((*stmt)->int64_at(0)) + 1;
  }
  // A forked child starts from its parent's counter: the spread moves it off the parent's run.
  if (const uint64_t spread = spread_once_per_process(); spread != 0) {
    seed += spread;
    CHUNK_ID_SEQ.fetch_add(spread);
  }
  uint64_t current = CHUNK_ID_SEQ.load();
  while (current < seed && !CHUNK_ID_SEQ.compare_exchange_weak(current, seed)) {
  }
}

Result<std::optional<int64_t>> next_id_row(Statement& stmt) {
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<int64_t>();
  TW_ASSIGN_OR_RETURN(int64_t id, stmt.get_int64(0));
  return std::optional<int64_t>(id);
}

Result<std::optional<std::pair<std::string, std::string>>> next_text_pair_row(Statement& stmt) {
  using Pair = std::pair<std::string, std::string>;
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<Pair>();
  TW_ASSIGN_OR_RETURN(std::string a, stmt.get_text(0));
  TW_ASSIGN_OR_RETURN(std::string b, stmt.get_text(1));
  return std::optional<Pair>(Pair(std::move(a), std::move(b)));
}

Result<std::vector<int64_t>> collect_id_rows(Statement& stmt) {
  std::vector<int64_t> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(auto id, next_id_row(stmt));
    if (!id) return out;
    out.push_back(*id);
  }
}

Result<std::vector<std::pair<std::string, std::string>>> collect_id_pair_rows(Statement& stmt) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(auto pair, next_text_pair_row(stmt));
    if (!pair) return out;
    out.push_back(std::move(*pair));
  }
}

Result<std::vector<OpenPrediction>> collect_open_predictions(Statement& stmt) {
  std::vector<OpenPrediction> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    OpenPrediction p;
    TW_ASSIGN_OR_RETURN(p.id, stmt.get_int64(0));
    TW_ASSIGN_OR_RETURN(p.created_at, stmt.get_int64(1));
    TW_ASSIGN_OR_RETURN(p.option_a, stmt.get_text(2));
    TW_ASSIGN_OR_RETURN(p.option_b, stmt.get_text(3));
    TW_ASSIGN_OR_RETURN(p.task_tag, stmt.get_text(4));
    TW_ASSIGN_OR_RETURN(p.method, stmt.get_text(5));
    out.push_back(std::move(p));
  }
}

}  // namespace tarnwick::store

namespace tarnwick::memory {

std::string join_edge_ids(std::span<const int64_t> ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += '#';
    out += std::to_string(ids[i]);
  }
  return out;
}

}  // namespace tarnwick::memory
