/*
 * Backfills embeddings for live causal edges, and with --facts for live facts, that have no stored
 * vector yet. After the arguments and the embedding settings are checked, select_missing reads
 * every pending row of one table into memory. embed_rows then requests one vector per row and
 * stores it through a writer lambda that the caller supplies. Edges are always handled first and
 * facts second, and both passes add to one Counters, so the summary and the exit code cover the
 * two passes together.
 */
#include "cli/commands/maintenance/embed.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <vector>

#include "cli/lib.hpp"
#include "core/embed/client.hpp"
#include "core/net/http_client.hpp"
#include "core/store/errors.hpp"
#include "core/store/fact_embeddings.hpp"
#include "core/store/pool.hpp"
#include "core/store/vectors.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli::commands::maintenance {
namespace {

constexpr std::string_view kUsage = "Usage: tarnwick embed [--db <PATH>] [--limit N] [--facts]";

// The LEFT JOIN with "ee.edge_id IS NULL" keeps only live edges that have no embedding row. Rows
// are ordered by id, so a run with --limit takes the lowest pending ids. Rows that failed stay
// pending and are picked again on the next run.
constexpr std::string_view kEdgeSql =
    "SELECT ce.id, cf.text, ct.text\n"
    "FROM causal_edges ce\n"
    "JOIN chunks cf ON cf.id = ce.from_id\n"
    "JOIN chunks ct ON ct.id = ce.to_id\n"
    "LEFT JOIN edge_embeddings ee ON ee.edge_id = ce.id\n"
    "WHERE ee.edge_id IS NULL AND ce.valid_to IS NULL\n"
    "ORDER BY ce.id";

// Has the same shape as the edge query, returning id, key and value, so both queries produce the
// three columns that collect_edge_embed_texts reads.
constexpr std::string_view kFactSql =
    "SELECT f.id, f.key, f.value\n"
    "FROM agent_facts f\n"
    "LEFT JOIN agent_facts_embeddings e ON e.fact_id = f.id\n"
    "WHERE e.fact_id IS NULL AND f.valid_to IS NULL\n"
    "ORDER BY f.id";

// Accepts one optional leading '+' followed by decimal digits only. An empty string, a lone "+", a
// '-' or any other character gives nullopt, and "0" gives 0, which select_missing treats as no
// limit.
std::optional<uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // This rejects the input before n*10+d could wrap. For "18446744073709551615", the last step
    // has n=1844674407370955161 and d=5, with a bound of (max-5)/10=1844674407370955161, so the
    // value is accepted. For "…616", d=6 makes the bound …160 and the value is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The rows to embed, read whole so that no connection is held during the requests.
Result<std::vector<store::EmbedTextRow>> select_missing(const store::CausalStore& db,
                                                        std::string_view base_sql, uint64_t limit) {
  TW_ASSIGN_OR_RETURN(store::PooledConn conn, store::checkout_connection(db));
  // A limit of 0 adds no LIMIT clause, so the whole pending set is read.
  const std::string sql = limit > 0 ? std::string(base_sql) + " LIMIT ?1" : std::string(base_sql);
  TW_ASSIGN_OR_RETURN(store::CachedStatement stmt, conn->prepare(sql));
  if (limit > 0) {
    // The bound value is clamped to the int64 maximum so that a huge --limit cannot turn negative
    // when it is cast.
    stmt->bind(
        1, static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max())));
  }
  auto rows = store::collect_edge_embed_texts(*stmt);
  // A failure while reading rows is wrapped as a query error, and the connection is released when
  // this function returns.
  if (!rows.ok()) return store::query_failed(rows.error());
  return rows;
}

// Shared by the edge pass and the fact pass; failed decides the exit code.
struct Counters {
  uint64_t success = 0;
  uint64_t failed = 0;
};

// Handles rows one at a time: one embedding request, then one store call. A failure in either step
// counts the row as failed, prints it and moves on to the next row. Progress lines are numbered
// from 1 to total, and each success is flushed so that progress appears while later requests are
// still pending.
template <class Store>
void embed_rows(const std::vector<store::EmbedTextRow>& rows, std::string_view kind,
                const embed::EmbedClient& client, const std::string& model, Store&& store_vector,
                std::ostream& out, Counters& counters) {
  const size_t total = rows.size();
  for (size_t i = 0; i < total; ++i) {
    const auto& row = rows[i];
    auto vector = embed::request_embedding(client, row.text);
    if (!vector.ok()) {
      ++counters.failed;
      out << fmt::format("  [{}/{}] {} {} embed failed: {}\n", i + 1, total, kind, row.id,
                         terminal_text::visible(vector.error().to_string()));
      continue;
    }
    Status stored = store_vector(row.id, model, *vector);
    if (!stored.ok()) {
      ++counters.failed;
      out << fmt::format("  [{}/{}] {} {} DB write failed: {}\n", i + 1, total, kind, row.id,
                         stored.error().to_string());
      continue;
    }
    ++counters.success;
    out << fmt::format("  [{}/{}] {} {} \xE2\x9C\x93\n", i + 1, total, kind, row.id);
    out.flush();
  }
}

}  // namespace

// Arguments are read left to right, and a flag that takes a value consumes the next argument. A
// repeated --db or --limit keeps its last value. An unknown flag or a missing value stops parsing
// with an error that carries the usage text.
Result<EmbedOptions> parse_embed_args(const Args& args) {
  EmbedOptions opts;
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
      auto n = parse_count(v);
      if (!n) {
        return Error(ErrorCode::kInvalidArgument,
                     fmt::format("--limit must be a positive integer, got: {}", v));
      }
      opts.limit = *n;
    } else if (a == "--facts") {
      opts.facts = true;
    } else {
      return Error(ErrorCode::kInvalidArgument, fmt::format("unknown flag: {}\n{}", a, kUsage));
    }
  }
  return opts;
}

CommandResult embed(const Args& args, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(EmbedOptions opts, parse_embed_args(args));

  // The settings are checked before any folder or store is touched, so a missing configuration
  // leaves the database alone.
  auto cfg = embed::config_from_env();
  if (!cfg) {
    err << "Embedding not configured. Set:\n"
           "  TARNWICK_EMBED_API   (default: TARNWICK_LLM_API)\n"
           "  TARNWICK_EMBED_KEY   (default: TARNWICK_LLM_KEY)\n"
           "  TARNWICK_EMBED_MODEL (default: text-embedding-3-small)\n"
           "  or use a build that carries a local, offline embedder.\n";
    err.flush();
    return 1;
  }
  // The endpoint may carry credentials in its user part or query; neither is printed.
  out << fmt::format("Embedder: {} @ {}\n", cfg->model, net::redact_url(cfg->api));
  const embed::EmbedClient client(*cfg);
  const std::string model = cfg->model;

  const std::string path = opts.db ? *opts.db : db_path();
  // The database folder is prepared before open_store.
  TW_TRY(prepare_db_dir(path));
  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(path));

  Counters counters;
  TW_ASSIGN_OR_RETURN(std::vector<store::EmbedTextRow> edges,
                      select_missing(db, kEdgeSql, opts.limit));
  if (edges.empty()) {
    out << "No valid edges missing embeddings.\n";
  } else {
    out << fmt::format("Embedding {} edge(s)...\n", edges.size());
    embed_rows(
        edges, "edge", client, model,
        [&](int64_t id, const std::string& m, const embed::Vector& v) {
          return store::upsert_edge_embedding(db, id, m, v);
        },
        out, counters);
  }

  // The fact selection runs only after the edge pass, so edge vectors already stored are kept even
  // if this selection fails and returns an error.
  if (opts.facts) {
    TW_ASSIGN_OR_RETURN(std::vector<store::EmbedTextRow> facts,
                        select_missing(db, kFactSql, opts.limit));
    if (facts.empty()) {
      out << "No valid facts missing embeddings.\n";
    } else {
      out << fmt::format("\nEmbedding {} fact(s)...\n", facts.size());
      embed_rows(
          facts, "fact", client, model,
          [&](int64_t id, const std::string& m, const embed::Vector& v) {
            return store::upsert_fact_embedding(db, id, m, v);
          },
          out, counters);
    }
  }

  out << "\n=== Embed backfill complete ===\n";
  out << fmt::format("  success: {}\n", counters.success);
  out << fmt::format("  failed:  {}\n", counters.failed);
  out.flush();
  // Any failed row in either pass gives exit code 1, even when others succeeded.
  return counters.failed > 0 ? 1 : 0;
}

}  // namespace tarnwick::cli::commands::maintenance
