/*
 * Parses the flags of the `log` command, reads the head of the state folder and walks the commit
 * chain from it, printing each commit either on one line or as a block with its author, its date
 * and the change in edge, meta-edge and chunk counts against its parent. The walk's callback stops
 * it by returning false once --limit commits were printed. A store with no head prints a
 * placeholder and still succeeds.
 */
#include "cli/commands/git/log.hpp"

#include <fmt/format.h>

#include "cli/commands/git/commit.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli::commands::git {
namespace {

Error arg_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

// The reason an unsigned number did not parse, in the words of the number reader.
std::string u64_failure(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The empty text is tested before the sign-stripped one, so "" and "+" get different reasons:
  // "+" leaves no digits and counts as an invalid digit.
  if (text.empty()) return "cannot parse integer from empty string";
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  // Only digits remain, so the number was out of range, e.g. 18446744073709551616, one past the
  // largest uint64_t.
  return "number too large to fit in target type";
}

}  // namespace

CommandResult log(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  bool oneline = false;
  std::optional<uint64_t> limit;
  std::optional<std::string> db;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--oneline") {
      oneline = true;
    } else if (a == "--limit") {
      if (i + 1 >= args.size()) return arg_error("--limit requires a number");
      const std::string& v = args[++i];
      limit = options::parse_u64(v);
      if (!limit) {
        return Error(ErrorCode::kInvalidArgument, u64_failure(v)).wrap("--limit must be an integer");
      }
    } else if (a == "--db") {
      if (i + 1 >= args.size()) return arg_error("--db requires a path");
      db = args[++i];
    } else if (options::looks_like_flag(a)) {
      return arg_error(fmt::format("unknown flag: {}", a));
    } else {
      return arg_error(fmt::format("unexpected argument: {}", a));
    }
  }
  const auto state = state_dir(db ? *db : cli::db_path());
  TW_ASSIGN_OR_RETURN(auto head, read_head(state));
  if (!head) {
    out << "(no commits yet)\n";
    return 0;
  }
  uint64_t shown = 0;
  TW_TRY(walk_history(state, *head, [&](const Commit& c, const Commit* parent) -> Result<bool> {
    // Both counts are cast to signed so that a drop comes out negative: 10 edges after 12 gives
    // -2, which {:+} prints as "-2".
    auto delta = [&](uint64_t mine, uint64_t theirs) {
      return static_cast<int64_t>(mine) - static_cast<int64_t>(theirs);
    };
    const Counts& n = c.meta.counts;
    // The first commit has no parent and is compared with zero counts, so its deltas are its own
    // totals.
    const Counts p = parent ? parent->meta.counts : Counts{};
    const std::string time = format_commit_time(c.meta.created_at);
    // Commits may come from a remote; what they say is shown, never obeyed by the terminal.
    const std::string message = terminal_text::visible(c.meta.message);
    if (oneline) {
      // {:.8} cuts the hash to its first eight characters.
      out << fmt::format("{:.8} {}  {}\n", c.meta.hash, time, message);
    } else {
      out << fmt::format("commit {:.8} ({})\n", c.meta.hash, message)
          << fmt::format("  Author: agent <{}>\n", terminal_text::visible(c.meta.agent_id))
          << fmt::format("  Date:   {}\n", time)
          << fmt::format("  \u0394 edges {:+}, meta_edges {:+}, chunks {:+}\n\n",
                         delta(n.edges, p.edges), delta(n.meta_edges, p.meta_edges),
                         delta(n.chunks, p.chunks));
    }
    ++shown;
    // Returning false ends the walk: with --limit 3, the third commit makes shown 3 and stops it.
    return !(limit && shown >= *limit);
  }));
  return 0;
}

}  // namespace tarnwick::cli::commands::git
