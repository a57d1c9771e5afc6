/*
 * Reads the session-commit arguments, optionally parses the given session file or folder with the
 * parser for the chosen agent kind, and picks a one-line message. The message is the -m text if
 * given, else a chat-model summary of the session's activity when --l0-llm is set, else
 * session_commit_message built from counts. Lessons are the edges the store holds beyond those in
 * the current head commit. The commit command and, with --push, the push command then do the work
 * with the same --db path. A parse or model failure only prints a warning on err and falls back to
 * the counted message.
 */
#include "cli/commands/git/session_commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "cli/commands/git/commit.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/commands/git/sync.hpp"
#include "cli/commands/misc/agent_kind.hpp"
#include "cli/commands/misc/session_args.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/llm/client.hpp"
#include "core/session/parser.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

// usage_error appends this text after every argument error, below the specific complaint.
constexpr std::string_view kUsage =
    "Usage: tarnwick session-commit [<session-file|dir>] [--agent grok|claude|codex|kimi] "
    "[-m <msg>] [--l0-llm] [--push <remote>] [--db P]";
// Asks for at most 256 characters, the same limit one_line applies to the reply; kMaxReplyTokens
// also caps how long the reply can be.
constexpr std::string_view kSystemPrompt =
    "You summarize an AI agent session into exactly ONE plain-text line (no quotes, no markdown, "
    "no emoji, \u2264 256 characters). Output only the summary.";
// Printed each time model_message gives up without a failed request: no config in the environment,
// no parsed session, activity that is only whitespace, or a reply that is empty once made one
// line.
constexpr std::string_view kNoModel =
    "session-commit: --l0-llm requested but no LLM config / no parseable session \u2014 heuristic "
    "message\n";
// Activity stops growing once it passes this many characters, as unicode::char_count counts them,
// so it can end up one line over.
constexpr size_t kMaxActivityChars = 3000;
constexpr size_t kMaxMessageChars = 256;
constexpr uint32_t kMaxReplyTokens = 70;
constexpr float kTemperature = 0.2f;

// Each field stays empty when its flag was not given; path is the only positional argument.
struct Options {
  std::optional<std::string> path;
  std::optional<misc::AgentKind> kind;
  std::optional<std::string> message;
  bool l0_llm = false;
  std::optional<std::string> push;
  std::optional<std::string> db;
};

Error usage_error(std::string_view what) {
  return Error(ErrorCode::kInvalidArgument, fmt::format("{}\n{}", what, kUsage));
}

// A flag always takes the next argument as its value, whatever it looks like, so "-m --db" makes
// "--db" the message. Any other flag-like argument is an error, and so is a second positional one.
// A message that is not valid UTF-8 is refused here, before the store is opened.
Result<Options> parse_options(const Args& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "-m" || a == "--message") {
      if (!has_value) return usage_error("-m requires a message");
      o.message = args[++i];
      TW_TRY(require_utf8(*o.message, "commit message"));
    } else if (a == "--agent") {
      if (!has_value) return usage_error("--agent requires a kind");
      o.kind = misc::parse_agent_kind(args[++i]);
    } else if (a == "--l0-llm") {
      o.l0_llm = true;
    } else if (a == "--push") {
      if (!has_value) return usage_error("--push requires a remote name/path");
      o.push = args[++i];
    } else if (a == "--db") {
      if (!has_value) return usage_error("--db requires a path");
      o.db = args[++i];
    } else if (options::looks_like_flag(a)) {
      return usage_error(fmt::format("unknown flag: {}", a));
    } else if (o.path) {
      return usage_error(fmt::format("unexpected extra argument: {}", a));
    } else {
      o.path = a;
    }
  }
  return o;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string valid_text(std::string_view s) {
  // Valid input is copied as is; otherwise the text is rebuilt one code point at a time from what
  // decode_next returns, so a bad path cannot put bad bytes into the message.
  if (unicode::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) unicode::append_utf8(out, unicode::decode_next(s, i));
  return out;
}

// Edge lines of the current commit; 0 when it cannot be loaded.
uint64_t committed_edges(const fs::path& state, const std::string& head) {
  // A head commit that cannot be loaded counts as 0 edges, so every current edge counts as a
  // lesson. A record counts only if it contains the exact text "type":"edge", with no space after
  // the colon.
  auto commit = load_local_commit(state, head);
  if (!commit.ok()) return 0;
  return static_cast<uint64_t>(
      std::count_if(commit->records.begin(), commit->records.end(), [](std::string_view line) {
        return line.find("\"type\":\"edge\"") != std::string_view::npos;
      }));
}

// The message the chat model writes, or nothing (with the reason on `err`).
std::optional<std::string> model_message(const std::string& label,
                                         const std::optional<session::ParsedSession>& session,
                                         std::ostream& err) {
  const auto config = llm::config_from_env();
  // Without a config or a parsed session there is nothing to send, so no request is made.
  if (!config || !session) {
    err << kNoModel;
    return std::nullopt;
  }
  const std::string activity = session_activity(*session);
  if (unicode::trim(activity).empty()) {
    err << kNoModel;
    return std::nullopt;
  }
  const std::string user =
      fmt::format("Session: {}\n\nSession activity:\n{}\n\nOne-line summary:", label, activity);
  // Blocks on the calling thread until the reply arrives or the request fails.
  auto reply = llm::complete_blocking(*config, kSystemPrompt, user, kMaxReplyTokens, kTemperature);
  if (!reply.ok()) {
    // The error text is passed through terminal_text::visible before it is written to the
    // terminal.
    err << fmt::format("session-commit: LLM L0 failed ({}); heuristic message\n",
                       terminal_text::visible(reply.error().to_string()));
    return std::nullopt;
  }
  std::string line = one_line(*reply);
  if (line.empty()) {
    err << kNoModel;
    return std::nullopt;
  }
  err << "session-commit: L0 via LLM\n";
  return line;
}

}  // namespace

// Splits on '/' only, skips the empty parts left by doubled or trailing slashes, and drops "."
// unless it is the first part. For example, "./logs/./run.jsonl/" gives [".", "logs", "run.jsonl"]
// and the label "run.jsonl". "." and "a/.." end in a dot part, and "/" has no parts at all, so
// each of these returns the whole argument.
std::string session_label(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The "<=" takes the text after the last slash, or the whole path if it has none, as a part;
  // start passes size() only after that part.
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    // "." inside a path names nothing of its own; a leading one is kept, as it ends no path.
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
    start = slash + 1;
  }
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return valid_text(path);
  return valid_text(parts.back());
}

// Each line is cut before it is added, and the length is checked only before a line. Tool-call
// names come first, so a session with many calls may show no events or assistant texts.
std::string session_activity(const session::ParsedSession& session) {
  std::string out;
  const auto full = [&] { return unicode::char_count(out) > kMaxActivityChars; };
  for (const auto& call : session.tool_calls) {
    if (full()) return out;
    out += fmt::format("decision: {}\n", unicode::take_chars(call.name, 160));
  }
  for (const auto& event : session.events) {
    if (full()) return out;
    out += fmt::format("event: {} \u2192 {}\n", unicode::take_chars(event.tool_name, 80),
                       unicode::take_chars(event.outcome, 80));
  }
  for (const auto& text : session.assistant_messages) {
    if (full()) return out;
    out += fmt::format("assistant: {}\n", unicode::take_chars(text, 200));
  }
  return out;
}

// Walks the reply code point by code point. Whitespace sets a pending space only once some text
// has been kept, so leading runs vanish and trailing runs are never written. Other code points are
// copied as their original bytes. For example, "  Fixed\n\tparser  " becomes "Fixed parser". The
// final trim removes a space left at the 256-character cut.
std::string one_line(std::string_view reply) {
  std::string joined;
  size_t i = 0;
  bool pending_space = false;
  while (i < reply.size()) {
    const size_t at = i;
    const char32_t cp = unicode::decode_next(reply, i);
    if (unicode::is_whitespace(cp)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(reply.substr(at, i - at));
  }
  return std::string(unicode::trim(unicode::take_chars(joined, kMaxMessageChars)));
}

CommandResult session_commit(const Args& args, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(Options opts, parse_options(args));
  const std::string db = opts.db ? *opts.db : cli::db_path();
  const fs::path state = state_dir(db);

  std::string label = "(auto)";
  std::optional<session::ParsedSession> session;
  if (opts.path) {
    label = session_label(*opts.path);
    std::error_code ec;
    // A path that cannot be examined counts as not a folder and is parsed as a file.
    const bool folder = fs::is_directory(*opts.path, ec);
    const auto kind = opts.kind.value_or(misc::AgentKind::Grok);
    // Without --agent, the default agent kind's parser is used.
    auto parsed = session::parser_for(kind).parse(session::SessionSource{*opts.path, !folder});
    if (parsed.ok()) {
      misc::warn_foreign_format(*opts.path, kind, *parsed, err);
      session = std::move(parsed).value();
    } else {
      err << fmt::format("session-commit: parse warning ({}); committing with fallback message\n",
                         terminal_text::visible(parsed.error().to_string()));
    }
  }

  uint64_t edges = 0;
  bool empty = false;
  {
    TW_ASSIGN_OR_RETURN(auto store, cli::open_store(db));
    TW_ASSIGN_OR_RETURN(Counts counts, store_counts(store));
    edges = counts.edges;
    empty = counts.edges == 0 && counts.meta_edges == 0 && counts.chunks == 0;
  }
  TW_ASSIGN_OR_RETURN(auto head, read_head(state));
  // The command skips the commit only when there is no head and all three counts are zero. With a
  // head, an emptied store is still committed.
  if (!head && empty) {
    out << "session-commit: nothing to commit (store is empty \u2014 the first lesson will create "
           "the first snapshot)\n";
    return 0;
  }
  // Lessons are new edges since the head, never negative. For example, 12 edges now against 9 in
  // the head gives 3, and 5 against 9 gives 0.
  uint64_t lessons = edges;
  if (head) {
    const uint64_t before = committed_edges(state, *head);
    lessons = edges > before ? edges - before : 0;
  }

  std::optional<std::string> message;
  if (opts.message) {
    // An explicit empty -m is an error rather than a fall-back to a generated message.
    if (opts.message->empty()) return Error(ErrorCode::kInvalidArgument, "empty commit message");
    message = opts.message;
  } else if (opts.l0_llm) {
    message = model_message(label, session, err);
  }
  if (!message) {
    message = session_commit_message(label, session ? session->tool_calls.size() : 0,
                                     session ? session->events.size() : 0, lessons);
  }

  // A non-zero code from commit stops the command before any push.
  TW_ASSIGN_OR_RETURN(int code, commit({"-m", *message, "--db", db}, out, err));
  if (code != 0) return code;
  if (opts.push) {
    TW_ASSIGN_OR_RETURN(code, push({*opts.push, "--db", db}, out, err));
    if (code != 0) return code;
  }
  // The message is printed only after the commit and any push have succeeded.
  out << fmt::format("session-commit: {}\n", terminal_text::visible(*message));
  return 0;
}

}  // namespace tarnwick::cli::commands::git
