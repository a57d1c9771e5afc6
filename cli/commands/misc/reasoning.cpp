/*
 * Extracts decisions from an agent session's prose with the chat model and prints run statistics.
 * The command first checks for a session path and chat settings from the environment, then prints
 * the model and a redacted endpoint. The message cap comes from the first argument that reads as a
 * count. It then opens the default store, parses the session with the parser for its agent kind
 * and prints parser warnings. After that it hands the store, the parsed session, the settings and
 * the cap to extract_decisions. Last, it prints the returned counters and the store's total edge
 * count.
 */
#include "cli/commands/misc/reasoning.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>

#include "cli/commands/misc/session_args.hpp"
#include "cli/lib.hpp"
#include "core/llm/client.hpp"
#include "core/net/http_client.hpp"
#include "core/reasoning_extractor/extract_decisions.hpp"
#include "core/session/parser.hpp"
#include "core/store/edges.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

// This value is used when no argument reads as a count.
constexpr uint64_t kDefaultMaxMessages = 30;

constexpr std::string_view kUsage =
    "Usage: tarnwick reasoning <session-dir|session-file> [max_messages] [--agent grok|claude]\n"
    "  Extracts high-value decisions from assistant reasoning text using LLM.\n"
    "  This is the v0.4 feature \xE2\x80\x94 captures decisions that tool_call extraction "
    "misses.\n";

// An optional "+" and decimal digits whose value fits 64 bits.
std::optional<uint64_t> read_count(std::string_view s) {
  // A lone "+" is empty after this step and is rejected. Leading zeros are accepted.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // The check runs before the multiply. With n = 1844674407370955161, the digit 5 passes and
    // gives exactly 2^64 - 1, while the digit 6 fails because (max - 6) / 10 =
    // 1844674407370955160.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

CommandResult reasoning(const Args& args, std::ostream& out, std::ostream& err) {
  const SessionArgs session_args = parse_session_args(args, err);
  // An empty path from parse_session_args counts as no session given.
  if (session_args.path.empty()) {
    err << kUsage;
    err.flush();
    return 1;
  }
  // Chat settings are checked before the store is opened, so a missing configuration touches no
  // files.
  const std::optional<llm::LlmConfig> config = llm::config_from_env();
  if (!config) {
    err << "No LLM configured. Set TARNWICK_LLM_API + TARNWICK_LLM_KEY\n";
    err.flush();
    return 1;
  }
  // The endpoint may carry credentials in its user part or query; neither is printed.
  out << fmt::format("LLM: {} @ {}\n", config->model, net::redact_url(config->api));
  out.flush();

  uint64_t max_messages = kDefaultMaxMessages;
  // Every argument is scanned, not only those after the path, and the first count wins. So "0"
  // sets a zero cap, and a session path made only of digits would be taken as the count.
  for (const std::string& a : args) {
    if (auto n = read_count(a)) {
      max_messages = *n;
      break;
    }
  }

  // This command has no --db option; it always uses the default database path, and prepare_db_dir
  // runs before the store is opened.
  const std::string path = db_path();
  TW_TRY(prepare_db_dir(path));
  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(path));
  TW_ASSIGN_OR_RETURN(session::ParsedSession parsed,
                      session::parser_for(session_args.kind).parse(session_source(session_args)));
  warn_skipped_lines(session_args, parsed.skipped_lines, err);
  warn_foreign_format(session_args.path, session_args.kind, parsed, err);
  out << fmt::format("Extracting reasoning-level decisions from: {} (agent={})\n",
                     session_args.path, agent_kind_name(session_args.kind));
  out << fmt::format("Max messages to scan: {}\n\n", max_messages);
  out.flush();

  // The statistics come back as a plain value, so failed chat calls show up in llm_errors rather
  // than ending the command.
  const reasoning_extractor::ReasoningStats stats =
      reasoning_extractor::extract_decisions(db, parsed, *config, max_messages);

  out << "\n=== Reasoning extraction complete ===\n";
  out << fmt::format("  Messages scanned:        {}\n", stats.messages_scanned);
  out << fmt::format("  Messages with decisions: {}\n", stats.messages_with_decisions);
  out << fmt::format("  Decisions extracted:     {}\n", stats.decisions_extracted);
  out << fmt::format("  Edges inserted:          {}\n", stats.edges_inserted);
  out << fmt::format("  LLM calls:               {}\n", stats.llm_calls);
  out << fmt::format("  LLM errors:              {}\n", stats.llm_errors);
  out.flush();
  // The count is taken after extraction, so it covers this run's inserted edges together with the
  // earlier ones.
  TW_ASSIGN_OR_RETURN(const int64_t edges, store::count_edges(db));
  out << fmt::format("\nTotal causal edges: {}\n", edges);
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::misc
