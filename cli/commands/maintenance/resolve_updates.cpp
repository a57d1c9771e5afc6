/*
 * Lists up to --limit candidate pairs from store::supersession_candidates, in which one decision
 * appears with different outcomes. Each pair's header is printed, cut to kHeaderChars. With chat
 * settings, judge_supersession decides whether the newer outcome supersedes the older edge; by
 * default the verdict is only printed, and with --apply the older edge is invalidated. The retired
 * set skips later pairs whose older edge this run already retired. Without settings, every
 * candidate is only previewed.
 */
#include "cli/commands/maintenance/resolve_updates.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>
#include <vector>

#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/llm/client.hpp"
#include "core/llm/judges.hpp"
#include "core/store/maintenance.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::maintenance {
namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick resolve-updates [--db <PATH>] [--limit N] [--apply]";
// The limit passed to unicode::take_chars for each of the three quoted texts in a header.
constexpr size_t kHeaderChars = 60;

// Empty reasoning adds nothing, so the verdict line ends right after its mark.
std::string verdict_suffix(const std::string& reasoning) {
  return reasoning.empty() ? std::string() : fmt::format(" — {}", reasoning);
}

}  // namespace

// Handles --db, --limit and --apply; the last --db or --limit wins. A --limit error here does not
// repeat the usage text.
Result<ResolveUpdatesOptions> parse_resolve_updates_args(const Args& args) {
  ResolveUpdatesOptions opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--db") {
      if (i + 1 >= args.size()) {
        return Error(ErrorCode::kInvalidArgument, fmt::format("--db requires a path\n{}", kUsage));
      }
      opts.db = args[++i];
    } else if (a == "--limit") {
      if (i + 1 >= args.size()) {
        return Error(ErrorCode::kInvalidArgument, "--limit requires a number");
      }
      const std::string& v = args[++i];
      const auto n = options::parse_u64(v);
      if (!n) return Error(ErrorCode::kInvalidArgument, fmt::format("bad limit: {}", v));
      opts.limit = *n;
    } else if (a == "--apply") {
      opts.apply = true;
    } else {
      return Error(ErrorCode::kInvalidArgument, fmt::format("unknown flag: {}\n{}", a, kUsage));
    }
  }
  return opts;
}

CommandResult resolve_updates(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  TW_ASSIGN_OR_RETURN(ResolveUpdatesOptions opts, parse_resolve_updates_args(args));
  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(opts.db ? *opts.db : db_path()));
  const std::optional<llm::LlmConfig> config = llm::config_from_env();

  // The limit is clamped to the int64 maximum so that a huge --limit cannot wrap negative.
  const auto limit = static_cast<int64_t>(
      std::min<uint64_t>(opts.limit, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  TW_ASSIGN_OR_RETURN(std::vector<store::SupersessionPair> pairs,
                      store::supersession_candidates(db, limit));
  if (pairs.empty()) {
    out << "No repeated-decision candidates found — nothing to resolve.\n";
    out.flush();
    return 0;
  }

  out << fmt::format(
      "C7 update-resolver: {} candidate edge(s) with repeated decisions but different outcomes\n",
      pairs.size());
  if (!config) {
    out << "No TARNWICK_LLM_API configured — set it to get LLM verdicts (rule-based fallback "
           "only).\n";
  }
  out << "\n";

  // Filled only under --apply. For candidates (5→9) and (5→12), once edge 5 is superseded, the
  // second pair is skipped with no header.
  std::unordered_set<int64_t> retired;
  uint64_t invalidated = 0;
  for (const store::SupersessionPair& pair : pairs) {
    if (retired.count(pair.old_id)) continue;
    using terminal_text::visible;
    // The header ends without a newline, and each branch below finishes the line with its own
    // "\n".
    out << fmt::format("[edge {}] \"{}\" → \"{}\"\n            now: \"{}\"", pair.old_id,
                       visible(unicode::take_chars(pair.old_decision, kHeaderChars)),
                       visible(unicode::take_chars(pair.old_outcome, kHeaderChars)),
                       visible(unicode::take_chars(pair.new_outcome, kHeaderChars)));
    if (!config) {
      out << "  (no LLM — preview only)\n";
      continue;
    }
    // The header is flushed so that it shows while the blocking request runs.
    out.flush();
    auto verdict = llm::judge_supersession(*config, pair.old_decision, pair.old_outcome,
                                           pair.new_decision, pair.new_outcome);
    if (!verdict.ok()) {
      out << fmt::format("  ⚠ judge failed: {} (kept, rule-based fallback)\n",
                         visible(verdict.error().to_string()));
      continue;
    }
    const std::string suffix = visible(verdict_suffix(verdict->reasoning));
    if (!verdict->supersedes) {
      out << fmt::format("  ✓ keep{}\n", suffix);
    } else if (!opts.apply) {
      out << fmt::format("  ✗ would supersede{}\n", suffix);
    } else {
      // A store failure ends the command with that error, and the remaining pairs are not
      // processed.
      TW_ASSIGN_OR_RETURN(bool changed, store::invalidate_edge(db, pair.old_id));
      // The edge is recorded even when nothing changed, so later pairs naming it are still
      // skipped.
      retired.insert(pair.old_id);
      // Only rows this run retired count; an edge retired meanwhile by someone else does not.
      if (changed) ++invalidated;
      out << fmt::format("  ✗ SUPERSEDED{}\n", suffix);
    }
  }

  out << "\n";
  if (opts.apply) {
    out << fmt::format("Applied: {} edge(s) invalidated.\n", invalidated);
  } else {
    out << "Preview only (no changes). Re-run with --apply to invalidate the superseded edges.\n";
  }
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::maintenance
