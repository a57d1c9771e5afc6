/*
 * Runs the rule-based extractor over one session into the default store, then asks the chat model
 * to judge each edge that store::recent_edges lists, up to kListed. Each verdict is printed, and
 * its confidence, clamped to [0, 1], is written to every live edge leaving that decision chunk,
 * tagged with kJudgedBy. A failed judgement or write-back is reported on its line and skipped, so
 * the command returns 0 once the loop starts. No --db option exists: the store is always
 * db_path().
 */
#include "cli/commands/maintenance/judge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cli/commands/misc/agent_kind.hpp"
#include "cli/commands/misc/session_args.hpp"
#include "cli/lib.hpp"
#include "core/extractor/extract_edges.hpp"
#include "core/llm/client.hpp"
#include "core/llm/judges.hpp"
#include "core/net/http_client.hpp"
#include "core/session/parser.hpp"
#include "core/store/listings.hpp"
#include "core/store/pool.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli::commands::maintenance {
namespace {

// The upper bound on how many edges recent_edges returns for judging.
constexpr int64_t kListed = 20;
// Stored in discovered_by on every edge that this command rewrites.
constexpr std::string_view kJudgedBy = "llm_inferred";

constexpr std::string_view kUsage =
    "Usage: tarnwick judge <session-dir|session-file> [--agent grok|claude]\n"
    "  Extracts decisions and uses a real LLM to judge causal confidence.\n"
    "\nRequired env:\n"
    "  TARNWICK_LLM_API   (e.g. https://api.deepseek.com/v1)\n"
    "  TARNWICK_LLM_KEY   (or DEEPSEEK_API_KEY)\n"
    "  TARNWICK_LLM_MODEL (default: deepseek-chat)\n";

// Every live edge leaving the decision chunk takes the judged confidence; the count changed.
Result<int64_t> write_back(const store::CausalStore& db, const std::string& decision_id,
                           double confidence) {
  // A connection is checked out for each write and released on return, so none is held across the
  // next model request.
  TW_ASSIGN_OR_RETURN(store::PooledConn conn, store::checkout_connection(db));
  TW_ASSIGN_OR_RETURN(store::CachedStatement stmt,
                      conn->prepare("UPDATE causal_edges SET confidence = ?1, discovered_by = ?2 "
                                    "WHERE from_id = ?3 AND valid_to IS NULL"));
  // The bind order matches ?1 confidence, ?2 marker and ?3 decision chunk id.
  stmt->bind(1, confidence).bind(2, kJudgedBy).bind(3, decision_id);
  TW_TRY(stmt->run());
  return conn->changes();
}

}  // namespace

CommandResult judge(const Args& args, std::ostream& out, std::ostream& err) {
  // An empty path means the session arguments were unusable, and only the usage text is printed.
  const misc::SessionArgs session = misc::parse_session_args(args, err);
  if (session.path.empty()) {
    err << kUsage;
    err.flush();
    return 1;
  }
  // The chat settings are checked before the store is opened or the session is parsed.
  const std::optional<llm::LlmConfig> config = llm::config_from_env();
  if (!config) {
    err << "No LLM configured. Set TARNWICK_LLM_API + TARNWICK_LLM_KEY\n";
    err.flush();
    return 1;
  }
  // The address may carry credentials in its user part or query; neither is printed.
  out << fmt::format("LLM: {} @ {}\n", config->model, net::redact_url(config->api));
  out.flush();

  const std::string path = db_path();
  TW_TRY(prepare_db_dir(path));
  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(path));
  TW_ASSIGN_OR_RETURN(session::ParsedSession parsed,
                      session::parser_for(session.kind).parse(misc::session_source(session)));
  misc::warn_foreign_format(session.path, session.kind, parsed, err);
  out << fmt::format("Extracting from: {} (agent={})\n", session.path,
                     misc::agent_kind_name(session.kind));
  // Extraction runs before the listing, so the edges it inserted can be among those judged.
  const extractor::ExtractReport report = extractor::extract_edges(db, parsed);
  out << fmt::format(
      "Extracted {} edges (rule-based). Now re-judging top entries with LLM...\n\n",
      report.inserted);

  TW_ASSIGN_OR_RETURN(std::vector<store::RecentEdge> listed, store::recent_edges(db, kListed));
  out << fmt::format("LLM-judging {} highest-confidence decisions:\n\n", listed.size());
  out.flush();
  using terminal_text::visible;  // stored texts and the model's words may hold controls
  for (size_t k = 1; k <= listed.size(); ++k) {
    const store::RecentEdge& e = listed[k - 1];
    auto judged = llm::judge_lesson(*config, e.decision, e.outcome);
    if (!judged.ok()) {
      out << fmt::format("{}. {} — LLM judge failed: {}\n\n", k, visible(e.decision),
                         visible(judged.error().to_string()));
      out.flush();
      continue;
    }
    // An edge without a task tag shows "?".
    out << fmt::format("{}. [{}] {}% — {}\n", k, visible(e.task_tag.value_or("?")),
                       numfmt::percent(judged->confidence), visible(e.decision));
    out << fmt::format("   → {}\n", visible(e.outcome));
    // The raw model confidence is printed, while the value written is clamped. For example, a
    // reply of 1.2 prints as 1.2 but stores 1.0.
    out << fmt::format("   LLM: {} (\"{}\")\n", numfmt::shortest(judged->confidence),
                       visible(judged->reasoning));
    auto written = write_back(db, e.decision_id, std::clamp(judged->confidence, 0.0, 1.0));
    if (written.ok()) {
      out << fmt::format("   ↳ wrote confidence back to {} edge(s)\n\n", *written);
    } else {
      out << fmt::format("   ↳ write-back failed: {}\n\n", written.error().to_string());
    }
    out.flush();
  }
  return 0;
}

}  // namespace tarnwick::cli::commands::maintenance
