/*
 * Assigns an outcome polarity to live causal edges that lack one. select_rows first reads up to
 * --limit of them, each with its decision and outcome chunk texts. Then, one edge at a time, the
 * chat model judges the polarity when it is configured, and infer_outcome_polarity on the outcome
 * text covers a missing configuration or a failed judgement. Each result is written by
 * write_polarity on a fresh connection. The final counts are printed and the exit code stays 0
 * once selection succeeds.
 */
#include "cli/commands/maintenance/polarity.hpp"

#include <fmt/format.h>

#include <vector>

#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/llm/client.hpp"
#include "core/llm/judges.hpp"
#include "core/net/http_client.hpp"
#include "core/store/errors.hpp"
#include "core/store/polarity.hpp"
#include "core/store/pool.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli::commands::maintenance {
namespace {

constexpr std::string_view kUsage = "Usage: tarnwick polarity [--db <PATH>] [--limit N]";

// LIMIT is always bound here, so --limit 0 selects no rows and the command reports nothing to do.
constexpr std::string_view kSelectSql =
    "SELECT ce.id, cf.text, ct.text\n"
    "FROM causal_edges ce\n"
    "JOIN chunks cf ON cf.id = ce.from_id\n"
    "JOIN chunks ct ON ct.id = ce.to_id\n"
    "WHERE ce.outcome_polarity IS NULL AND ce.valid_to IS NULL\n"
    "ORDER BY ce.id\n"
    "LIMIT ?1";

// Keyed by edge id alone; the polarity text is bound as given.
constexpr std::string_view kUpdateSql =
    "UPDATE causal_edges SET outcome_polarity = ?1 WHERE id = ?2";

struct WorkRow {
  int64_t id = 0;
  std::string decision;
  std::string outcome;
};

// Reads the columns in select order. The first getter that fails returns its error, which
// select_rows wraps as a query failure.
Result<WorkRow> read_row(store::Statement& stmt) {
  WorkRow row;
  TW_ASSIGN_OR_RETURN(row.id, stmt.get_int64(0));
  TW_ASSIGN_OR_RETURN(row.decision, stmt.get_text(1));
  TW_ASSIGN_OR_RETURN(row.outcome, stmt.get_text(2));
  return row;
}

// Every row is read before the first judgement, so no connection is held during requests.
Result<std::vector<WorkRow>> select_rows(const store::CausalStore& db, uint64_t limit) {
  TW_ASSIGN_OR_RETURN(store::PooledConn conn, store::checkout_connection(db));
  TW_ASSIGN_OR_RETURN(store::CachedStatement stmt, conn->prepare(kSelectSql));
  stmt->bind(1, limit);
  std::vector<WorkRow> rows;
  for (;;) {
    // A step error ends the selection. A false result means the rows are exhausted, and the
    // collected vector is returned.
    TW_ASSIGN_OR_RETURN(bool more, stmt->step());
    if (!more) return rows;
    auto row = read_row(*stmt);
    if (!row.ok()) return store::query_failed(row.error());
    rows.push_back(std::move(*row));
  }
}

// Each write checks out its own connection and releases it on return.
Status write_polarity(const store::CausalStore& db, int64_t id, std::string_view polarity) {
  TW_ASSIGN_OR_RETURN(store::PooledConn conn, store::checkout_connection(db));
  TW_ASSIGN_OR_RETURN(store::CachedStatement stmt, conn->prepare(kUpdateSql));
  stmt->bind(1, polarity).bind(2, id);
  return stmt->run();
}

}  // namespace

// Follows the same left-to-right rules as the other maintenance commands, with --limit parsed by
// options::parse_u64. The last --db or --limit given wins.
Result<PolarityOptions> parse_polarity_args(const Args& args) {
  PolarityOptions opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--db") {
      if (i + 1 >= args.size()) {
        return Error(ErrorCode::kInvalidArgument, fmt::format("--db requires a path\n{}", kUsage));
      }
      opts.db = args[++i];
    } else if (a == "--limit") {
      if (i + 1 >= args.size()) {
        return Error(ErrorCode::kInvalidArgument,
                     fmt::format("--limit requires a number\n{}", kUsage));
      }
      const std::string& v = args[++i];
      const auto n = options::parse_u64(v);
      if (!n) {
        return Error(ErrorCode::kInvalidArgument,
                     fmt::format("--limit must be a positive integer, got: {}", v));
      }
      opts.limit = *n;
    } else {
      return Error(ErrorCode::kInvalidArgument, fmt::format("unknown flag: {}\n{}", a, kUsage));
    }
  }
  return opts;
}

// Everything, including the missing-settings notice, goes to out, because without settings the
// command still runs on the heuristic.
CommandResult polarity(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  TW_ASSIGN_OR_RETURN(PolarityOptions opts, parse_polarity_args(args));
  const std::optional<llm::LlmConfig> config = llm::config_from_env();
  if (config) {
    // The address may carry credentials in its user part or query; neither is printed.
    out << fmt::format("LLM: {} @ {}\n", config->model, net::redact_url(config->api));
  } else {
    out << "No LLM configured — using the signal-word heuristic.\n";
  }
  out.flush();

  const std::string path = opts.db ? *opts.db : db_path();
  TW_TRY(prepare_db_dir(path));
  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(path));
  TW_ASSIGN_OR_RETURN(std::vector<WorkRow> rows, select_rows(db, opts.limit));
  if (rows.empty()) {
    out << "No valid edges missing outcome polarity. Nothing to do.\n";
    out.flush();
    return 0;
  }

  const size_t n = rows.size();
  out << fmt::format("Judging polarity of {} edge(s)...\n\n", n);
  // updated plus failed always equals n. llm_failed counts fallbacks separately: with n=3, one
  // judge failure and three good writes, the counts are updated 3, llm_failed 0→1, failed 0.
  uint64_t updated = 0, llm_failed = 0, failed = 0;
  for (size_t k = 1; k <= n; ++k) {
    const WorkRow& row = rows[k - 1];
    // An empty string marks "not judged": no settings, a failed judgement, or an empty reply all
    // lead to the keyword heuristic below.
    std::string polarity;
    if (config) {
      auto judged = llm::judge_polarity(*config, row.decision, row.outcome);
      if (judged.ok()) {
        polarity = std::move(*judged);
      } else {
        ++llm_failed;
        out << fmt::format("[{}/{}] edge {} LLM judge failed: {} (heuristic fallback)\n", k, n,
                           row.id, terminal_text::visible(judged.error().to_string()));
      }
    }
    if (polarity.empty()) {
      // The heuristic looks only at the outcome text.
      polarity = std::string(store::polarity_text(store::infer_outcome_polarity(row.outcome)));
    }
    Status written = write_polarity(db, row.id, polarity);
    if (written.ok()) {
      ++updated;
      out << fmt::format("[{}/{}] edge {} → {}\n", k, n, row.id, polarity);
    } else {
      ++failed;
      out << fmt::format("[{}/{}] edge {} DB write failed: {}\n", k, n, row.id,
                         written.error().to_string());
    }
  }

  out << "\n=== Polarity backfill complete ===\n";
  out << fmt::format("  processed:  {}\n", n);
  out << fmt::format("  updated:    {}\n", updated);
  out << fmt::format("  llm failed: {}\n", llm_failed);
  out << fmt::format("  failed:     {}\n", failed);
  out.flush();
  // Failed writes are counted, but they do not change the exit code.
  return 0;
}

}  // namespace tarnwick::cli::commands::maintenance
