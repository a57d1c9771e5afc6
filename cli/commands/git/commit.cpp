/*
 * Keeps a linear history of store snapshots in a state directory beside the database. commit
 * snapshots all records and names the commit object by the hash of their text, with the current
 * head as its parent. It then writes the object, moves the branch ref and prints count deltas
 * against the parent. checkout resolves a hash prefix, HEAD or HEAD~N, rebuilds a store from the
 * target's records in a new file and backs up the live store. Then, under the placing lock and
 * with signals held, it renames the new file over the old one and moves the ref.
 */
#include "cli/commands/git/commit.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <unordered_set>

#include "cli/commands/git/files.hpp"
#include "cli/commands/git/new_store.hpp"
#include "cli/commands/git/placing_lock.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/commands/io/import.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "cli/store_in_use.hpp"
#include "core/util/interrupt_cleanup.hpp"
#include "core/util/interrupts_held.hpp"
#include "core/util/temp_file.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;

Error arg_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

// An unset variable gives `local`, and so does a value with invalid UTF-8, rather than keeping a
// partly readable id.
std::string agent_id() {
  const char* v = std::getenv("TARNWICK_AGENT_ID");
  if (v == nullptr) return "local";
  std::string s(v);
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    // A decoded replacement marker rejects the value unless the source bytes at that offset are
    // exactly the three-byte sequence compared here. That sequence itself is therefore accepted,
    // while malformed bytes are not.
    if (unicode::decode_next(s, i) == unicode::kReplacement && s.compare(at, 3, "\xEF\xBF\xBD") != 0) {
      return "local";
    }
  }
  return s;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Appends to the whole file name rather than adding an extension: `mem.db` with `-wal` gives
// `mem.db-wal`.
fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.string() + std::string(suffix));
}

// The rules apply in order. Fewer than 4 characters is too short. HEAD and HEAD~N walk parents
// from the head. Exactly 64 characters is returned as a full hash without checking that it exists.
// From 8 to 63 characters, the reference must prefix exactly one 64-character object name, and
// shorter non-HEAD references are refused.
Result<std::string> resolve_reference(const fs::path& state, const std::optional<std::string>& head,
                                      const std::string& ref) {
  const auto too_short = [&] {
    return arg_error(fmt::format(
        "commit reference too short: '{}' (use >=8 hex chars, HEAD, or HEAD~N)", ref));
  };
  if (ref.size() < 4) return too_short();
  if (ref.rfind("HEAD", 0) == 0) {
    if (ref == "HEAD") {
      if (!head) return arg_error("no commits yet (HEAD is unborn)");
      return *head;
    }
    // The ref starts with HEAD and is not HEAD, so it has at least five characters and index 4 is
    // valid; `HEADx` is rejected here.
    if (ref[4] != '~') return arg_error("expected HEAD or HEAD~N");
    const std::string digits = ref.substr(5);
    auto n = options::parse_u32(digits);
    if (!n) {
      // The cause names why parsing failed. `HEAD~` has empty digits, `HEAD~99999999999` is all
      // digits but too large, and `HEAD~2a` has an invalid digit. A leading plus is skipped in the
      // digit check, but a lone `+` keeps the invalid-digit cause.
      std::string cause = digits.empty() ? "cannot parse integer from empty string"
                                         : "invalid digit found in string";
      bool all_digits = !digits.empty();
      for (size_t i = (digits.size() > 0 && digits[0] == '+') ? 1 : 0; i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') all_digits = false;
      }
      if (all_digits && digits != "+") cause = "number too large to fit in target type";
      return Error(ErrorCode::kInvalidArgument, cause).wrap("expected HEAD or HEAD~N");
    }
    if (!head) return arg_error("no commits yet (HEAD is unborn)");
    std::string current = *head;
    // Walks one parent per step, so HEAD~2 loads the head and then its parent. The seen set
    // catches a chain that returns to an earlier hash, and kMaxHistory bounds the walk.
    std::unordered_set<std::string> seen{current};
    for (uint32_t i = 0; i < *n; ++i) {
      if (i >= kMaxHistory) {
        return Error(ErrorCode::kParse,
                     fmt::format("commit history longer than {} commits", kMaxHistory));
      }
      TW_ASSIGN_OR_RETURN(Commit c, load_local_commit(state, current));
      if (!c.meta.parent) return arg_error("HEAD~N walks past the first commit");
      current = *c.meta.parent;
      if (!seen.insert(current).second) {
        return Error(ErrorCode::kParse, fmt::format("commit history loops at {:.8}", current));
      }
    }
    return current;
  }
  if (ref.size() == 64) return ref;
  if (ref.size() < 8) return too_short();
  std::vector<std::string> matches;
  std::error_code ec;
  fs::directory_iterator it(state / "objects", ec);
  const auto not_found = [&] {
    return Error(ErrorCode::kNotFound,
                 fmt::format("commit '{:.8}' not found locally (pull first?)", ref));
  };
  if (ec) return not_found();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // An iteration error ends the scan, but matches found before it still count. Two or more
    // matches make the prefix ambiguous.
    if (name.size() == 64 && name.compare(0, ref.size(), ref) == 0) matches.push_back(name);
  }
  if (matches.empty()) return not_found();
  if (matches.size() > 1) {
    return arg_error(fmt::format("ambiguous commit prefix '{:.8}': matches {}", ref, matches.size()));
  }
  return matches.front();
}

// Builds the target's store in a temp file beside the database, complete and closed, with its
// restored counts and the import's counters.
struct Built {
  Counts counts;
  io::ImportStats stats;
};

// Imports the target's joined records, takes the counts from the import stats, and folds the log
// last.
Result<Built> build_store(const fs::path& temp, const Commit& target) {
  TW_ASSIGN_OR_RETURN(auto store, cli::open_store(temp.string()));
  Built built;
  TW_ASSIGN_OR_RETURN(built.stats,
                      io::import_jsonl(store, target.joined_records(), std::nullopt, false, false));
  TW_ASSIGN_OR_RETURN(built.counts, counts_after(store, built.stats));
  TW_TRY(fold_log(store));
  return built;
}

}  // namespace

// Truncated to 256 characters. Label `a` with 3 lessons, 10 decisions and 4 events gives `session
// a: 3 new lesson(s) (10 decisions, 4 events)`.
std::string session_commit_message(std::string_view label, uint64_t decisions, uint64_t events,
                                   uint64_t lessons) {
  const std::string full = fmt::format("session {}: {} new lesson(s) ({} decisions, {} events)",
                                       label, lessons, decisions, events);
  return std::string(unicode::take_chars(full, 256));
}

std::string format_commit_time(int64_t secs) {
  const auto t = static_cast<time_t>(secs);
  std::tm tm{};
  // Falls back to the raw number when the seconds do not fit time_t or gmtime_r cannot convert
  // them. Otherwise the time is UTC, so 0 prints `1970-01-01 00:00`.
  if (static_cast<int64_t>(t) != secs || ::gmtime_r(&t, &tm) == nullptr) {
    return std::to_string(secs);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int64_t>(tm.tm_year) + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

CommandResult commit(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  std::vector<std::string> pieces;
  std::optional<std::string> db;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Repeated message pieces are joined with single spaces, so `-m fix -m tests` gives `fix
    // tests`. Any positional argument is refused.
    if (a == "-m" || a == "--message") {
      if (i + 1 >= args.size()) return arg_error("-m requires a message");
      pieces.push_back(args[++i]);
    } else if (a == "--db") {
      if (i + 1 >= args.size()) return arg_error("--db requires a path");
      db = args[++i];
    } else if (options::looks_like_flag(a)) {
      return arg_error(fmt::format("unknown flag: {}", a));
    } else {
      return arg_error(fmt::format("unexpected argument: {}", a));
    }
  }
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += pieces[i];
  }
  // The message is checked as UTF-8 before it is trimmed, and one that trims to nothing is
  // refused.
  TW_TRY(require_utf8(joined, "commit message"));
  const std::string message(unicode::trim(joined));
  if (message.empty()) {
    return arg_error("commit requires -m <message> (git philosophy: messages are human intent)");
  }
  const fs::path path = db ? *db : cli::db_path();
  const fs::path state = state_dir(path);
  TW_TRY(init_state_dir(state));
  TW_ASSIGN_OR_RETURN(auto store, cli::open_store(path.string()));
  TW_ASSIGN_OR_RETURN(Snapshot snap, snapshot_records(store));
  // The commit hash is the hash of the records' text, so an unchanged store hashes to the head and
  // nothing is written.
  const std::string hash = records_text_hash(snap.records());
  TW_ASSIGN_OR_RETURN(auto parent, read_head(state));
  if (parent && *parent == hash) {
    out << "nothing to commit, working tree clean\n";
    return 0;
  }
  const fs::path object = state / "objects" / hash;
  std::error_code ec;
  // An object already named by this hash means the store equals an older commit, which is refused
  // rather than rewritten. symlink_status makes a dangling link count as present.
  if (fs::exists(fs::symlink_status(object, ec))) {
    return Error(ErrorCode::kAlreadyExists,
                 fmt::format("snapshot equals earlier commit {:.8}; nothing written (the history "
                             "stays linear)",
                             hash));
  }
  CommitMeta meta;
  meta.hash = hash;
  meta.parent = parent;
  meta.message = message;
  meta.agent_id = agent_id();
  meta.created_at = now_unix_secs();
  meta.counts = snap.counts;
  // The object is written before the ref moves, so the head is only moved to an object that was
  // written. The snapshot's records are dropped once written.
  TW_TRY(write_commit_object(object, meta, snap.records()));
  snap = Snapshot{};
  TW_TRY(update_ref(state, hash));
  // Deltas are signed: with a parent of 10 edges and 13 now, edges prints +3. Without a parent,
  // the deltas equal the counts.
  int64_t d_edges = static_cast<int64_t>(meta.counts.edges);
  int64_t d_meta = static_cast<int64_t>(meta.counts.meta_edges);
  int64_t d_chunks = static_cast<int64_t>(meta.counts.chunks);
  if (parent) {
    // The parent's counts are in its meta line; its records are not needed here.
    TW_ASSIGN_OR_RETURN(CommitMeta p, load_local_meta(state, *parent));
    d_edges -= static_cast<int64_t>(p.counts.edges);
    d_meta -= static_cast<int64_t>(p.counts.meta_edges);
    d_chunks -= static_cast<int64_t>(p.counts.chunks);
  }
  out << fmt::format("commit {:.8} \u2014 {}  (\u0394 edges {:+}, meta_edges {:+}, chunks {:+})\n",
                     hash, terminal_text::visible(message), d_edges, d_meta, d_chunks);
  return 0;
}

CommandResult checkout(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  std::optional<std::string> db;
  std::optional<std::string> ref;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--db") {
      if (i + 1 >= args.size()) return arg_error("--db requires a path");
      db = args[++i];
    } else if (options::looks_like_flag(a)) {
      return arg_error(fmt::format("unknown flag: {}", a));
    } else if (ref) {
      return arg_error(fmt::format("unexpected extra argument: {}", a));
    } else {
      ref = a;
    }
  }
  if (!ref) return arg_error("checkout requires a <commit> argument (hash, HEAD, or HEAD~N)");
  const fs::path path = db ? *db : cli::db_path();
  const fs::path state = state_dir(path);
  std::error_code ec;
  // A path counts as a repo when either the branch ref or the objects directory exists.
  if (!fs::exists(state / "refs" / "heads" / "main", ec) && !fs::exists(state / "objects", ec)) {
    return arg_error(fmt::format("not a memory repo (no .vq state next to {}); commit first",
                                 path.string()));
  }
  TW_TRY(init_state_dir(state));
  TW_ASSIGN_OR_RETURN(auto head, read_head(state));
  TW_ASSIGN_OR_RETURN(std::string target_hash, resolve_reference(state, head, *ref));
  TW_ASSIGN_OR_RETURN(Commit target, load_local_commit(state, target_hash));

  const bool had_store = fs::exists(fs::symlink_status(path, ec));
  std::optional<store::CausalStore> live;
  // The backup is wanted once the live store is replaced: a checkout that stops before that
  // (refused, failed, or ended by a signal at any moment) leaves the store as it was and its
  // backup goes.
  std::optional<Backup> backup;
  if (had_store) {
    // The in-use check runs before the live store is opened and backed up.
    TW_TRY(cli::refuse_if_in_use(path, "checkout"));
    TW_ASSIGN_OR_RETURN(live, cli::open_store(path.string()));
    TW_ASSIGN_OR_RETURN(backup, backup_db_file(*live, state, "pre-checkout", now_unix_secs()));
  }

  std::optional<NewStore> fresh;
  Built built;
  Status replaced = [&]() -> Status {
    // The new store takes the old one's place, so it is created no wider than the old one.
    mode_t mode = 0644;
    struct stat st {};
    // Keeps only the read and write bits of the old file: 0755 gives 0644 and 0600 stays 0600.
    // Without an old store, the mode is 0644.
    if (had_store && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0666;
    TW_ASSIGN_OR_RETURN(NewStore made, NewStore::create(path, "checkout", mode));
    fresh.emplace(std::move(made));
    // The target is built completely in the new file before the lock is taken or the live store is
    // closed.
    TW_ASSIGN_OR_RETURN(built, build_store(fresh->path(), target));
    // Checkouts and clones of one store place one after the other, so that the branch names the
    // store that was placed last.
    TW_ASSIGN_OR_RETURN(PlacingLock placing, PlacingLock::take(state, /*create=*/false));
    // The live store's content is in the backup; its log goes with it.
    live.reset();
    if (had_store) {
      remove_quietly(with_suffix(path, "-wal"));
      remove_quietly(with_suffix(path, "-shm"));
    }
    // A signal that comes while the store is renamed into place and the branch moved to it is
    // taken once both are done, the backup then kept; or, should the store not be replaced,
    // once the backup can still go.
    const util::InterruptsHeld held;
    // Once the new file is placed, the backup's signal cleanup is released so the backup survives.
    // A failed place is returned only after that check.
    Status placed = fresh->place(/*replace=*/true);
    if (fresh->placed() && backup) backup->on_signal.release();
    TW_TRY(std::move(placed));
    return update_ref(state, target_hash);
  }();
  // The backup is removed only while the live store was not replaced. If placing succeeded but the
  // ref update failed, the backup stays.
  if (!replaced.ok()) {
    if (backup && !(fresh && fresh->placed())) util::remove_database_files(backup->path);
    return std::move(replaced).error();
  }

  out << fmt::format("checkout {:.8} \u2014 {}  (edges {}, meta_edges {}, chunks {} restored)\n",
                     target_hash, terminal_text::visible(target.meta.message), built.counts.edges,
                     built.counts.meta_edges, built.counts.chunks);
  out << fmt::format("  imported {}\n", built.stats.imported);
  if (backup) out << fmt::format("  pre-checkout backup: {}\n", backup->path.string());
  // A hint is printed when the import reported nothing even though the target has records.
  if (built.stats.imported == 0 && !target.records.empty()) {
    out << "  (snapshot restored; import reported 0 \u2014 re-import deduped against nothing on a "
           "fresh DB, check counts above)\n";
  }
  return 0;
}

}  // namespace tarnwick::cli::commands::git
