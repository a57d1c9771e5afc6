#include "cli/commands/git/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <unordered_set>

#include "cli/commands/git/files.hpp"
#include "cli/commands/git/new_store.hpp"
#include "cli/commands/git/placing_lock.hpp"
#include "cli/commands/git/remote.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/util/interrupt_cleanup.hpp"
#include "core/util/interrupts_held.hpp"
#include "core/util/temp_file.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/test_point.hpp"
#include "core/util/unique_fd.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Error arg_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

struct SyncArgs {
  std::string db;
  std::optional<std::string> remote;
};

Result<SyncArgs> parse_args(const Args& args) {
  std::optional<std::string> db;
  SyncArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--db") {
      if (i + 1 >= args.size()) return arg_error("--db requires a path");
      db = args[++i];
    } else if (options::looks_like_flag(a)) {
      return arg_error(fmt::format("unknown flag: {}", a));
    } else if (out.remote) {
      return arg_error(fmt::format("unexpected extra argument: {}", a));
    } else {
      out.remote = a;
    }
  }
  out.db = db ? *db : cli::db_path();
  return out;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Verified objects of a remote chain, kept in a staging folder of this process's own until the
// chain is accepted. The folder is made afresh (mode 0700) on the first object, in `near` or else
// in the system's temp folder, so no folder, file or link already at a name is ever taken over,
// and it alone is removed at the end.
class Incoming {
 public:
  Incoming(std::optional<fs::path> near, std::string_view prefix)
      : near_(std::move(near)), prefix_(prefix) {}
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  Status keep(const std::string& hash, std::string_view text) {
    if (!dir_) {
      if (!near_) {
        auto temp = util::temp_folder();
        if (!temp.ok()) return std::move(temp).error().wrap("cannot stage the remote's commits");
        near_ = std::move(temp).value();
      }
      TW_ASSIGN_OR_RETURN(util::TempDir made, util::TempDir::create(*near_, prefix_));
      dir_.emplace(std::move(made));
    }
    return atomic_write(dir_->path() / hash, text);
  }
  // Reads a kept object (apply_commits verifies it again).
  ObjectFetch fetch() const {
    return [this](const std::string& hash) -> Result<std::string> {
      if (!dir_) return Error(ErrorCode::kNotFound, fmt::format("commit {:.8} not kept", hash));
      return read_file(dir_->path() / hash);
    };
  }
  // Moves the kept objects the object store lacks into it.
  Status commit_to(const fs::path& objects, const std::vector<std::string>& hashes) {
    if (hashes.empty()) return ok_status();
    if (!dir_) return Error(ErrorCode::kNotFound, "no objects were kept");
    const fs::path& dir = dir_->path();
    std::error_code ec;
    fs::create_directories(objects, ec);
    if (ec) return Error(ErrorCode::kIo, ec.message());
    for (const auto& h : hashes) {
      if (fs::exists(fs::symlink_status(objects / h, ec))) continue;
      fs::rename(dir / h, objects / h, ec);
      if (ec) {
        // Another file system: copy instead.
        TW_ASSIGN_OR_RETURN(std::string text, read_file(dir / h));
        TW_TRY(atomic_write(objects / h, text));
      }
    }
    return sync_dir(objects);
  }

 private:
  std::optional<fs::path> near_;
  std::string prefix_;
  std::optional<util::TempDir> dir_;
};

// What a pull makes before its commits are in the store: the state folder when its own mkdir
// made it, the store when its own exclusive create made it, and the store's backup. Until then
// each goes again if the pull fails or a signal ends it, so a refused pull leaves nothing it made.
class PullLeftovers {
 public:
  PullLeftovers() = default;
  PullLeftovers(const PullLeftovers&) = delete;
  PullLeftovers& operator=(const PullLeftovers&) = delete;
  ~PullLeftovers() {
    if (backup_) util::remove_database_files(*backup_);
    if (store_) util::remove_database_files(*store_);
    if (state_) remove_tree(*state_);
  }

  // Makes the state folder with its missing parents and subfolders.
  Status make_state(const fs::path& state) {
    TW_TRY(cli::prepare_db_dir(state.string()));
    {
      const util::InterruptsHeld held;  // until it is registered
      if (::mkdir(state.c_str(), 0777) == 0) {
        state_ = state;
        state_on_signal_ = util::RemoveOnInterrupt(state, util::Leftover::kFolder);
      }
    }
    return init_state_dir(state);
  }
  // Creates the store file empty when nothing is at its name (SQLite makes it a new database).
  Status make_store(const fs::path& db) {
    const util::InterruptsHeld held;  // until it is registered
    const util::UniqueFd fd(
        ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return errno == EEXIST ? ok_status() : os_error(errno).wrap(db.string());
    store_ = db;
    store_on_signal_ = util::RemoveOnInterrupt(db, util::Leftover::kDatabase);
    return ok_status();
  }
  // Takes the backup over, registered as it is from its first moment.
  void made_backup(Backup backup) {
    backup_ = backup.path;
    backup_on_signal_ = std::move(backup.on_signal);
  }
  // The store holds the pulled commits: all that was made is wanted from now on (the backup
  // in particular), whatever happens next.
  void keep() {
    backup_on_signal_.release();
    store_on_signal_.release();
    state_on_signal_.release();
    backup_.reset();
    store_.reset();
    state_.reset();
  }

 private:
  std::optional<fs::path> state_;
  std::optional<fs::path> store_;
  std::optional<fs::path> backup_;
  util::RemoveOnInterrupt state_on_signal_;
  util::RemoveOnInterrupt store_on_signal_;
  util::RemoveOnInterrupt backup_on_signal_;
};

struct RemoteChain {
  std::vector<std::string> hashes;  // newest first
  bool reached_local = false;       // the walk met the local head
  std::optional<std::string> head_agent;
};

// Walks the remote chain from `head`, downloading and verifying each object once and keeping it
// in `incoming`, until `stop_at` (the local head) or the first commit.
Result<RemoteChain> walk_remote(const Remote& remote, const std::string& head,
                                const std::optional<std::string>& stop_at, Incoming& incoming) {
  RemoteChain chain;
  std::unordered_set<std::string> seen;
  std::optional<std::string> current = head;
  while (current) {
    if (stop_at && *current == *stop_at) {
      chain.reached_local = true;
      break;
    }
    if (!seen.insert(*current).second) {
      return Error(ErrorCode::kParse, fmt::format("commit history loops at {:.8}", *current));
    }
    if (chain.hashes.size() >= kMaxHistory) {
      return Error(ErrorCode::kParse,
                   fmt::format("commit history longer than {} commits", kMaxHistory));
    }
    TW_ASSIGN_OR_RETURN(std::string text, get_remote_object(remote, *current));
    TW_ASSIGN_OR_RETURN(Commit c, parse_commit_object(text, *current));
    if (!chain.head_agent) chain.head_agent = c.meta.agent_id;
    TW_TRY(incoming.keep(*current, text));
    chain.hashes.push_back(*current);
    if (c.meta.parent && !is_canonical_hash(*c.meta.parent)) {
      return Error(ErrorCode::kParse, fmt::format("commit {:.8} has an invalid parent", *current));
    }
    current = c.meta.parent;
  }
  return chain;
}

Error folder_object_too_large(const std::string& hash, uint64_t size) {
  return Error(ErrorCode::kUnsupported,
               fmt::format("commit {:.8} is {} bytes, more than the {} a folder remote hands back "
                           "(it could never be pulled or cloned from there); nothing was pushed",
                           hash, size, size_text(max_remote_object())));
}

// Refuses before anything is uploaded an object that no pull or clone could read back from a
// folder remote. An object that cannot be looked at is left to the upload to report.
Status check_folder_object(const fs::path& state, const std::string& hash) {
  std::error_code ec;
  const auto size = fs::file_size(state / "objects" / hash, ec);
  if (!ec && size > max_remote_object()) return folder_object_too_large(hash, size);
  return ok_status();
}

// A log or journal left under the database's name (by a store removed without it) would be read
// into the cloned store as its own.
Status refuse_leftover_log(const fs::path& db) {
  for (const char* suffix : {"-wal", "-journal"}) {
    const fs::path left(db.string() + suffix);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(left, ec))) {
      return Error(ErrorCode::kAlreadyExists,
                   fmt::format("refusing to clone: {} lies beside {}; move it away first",
                               left.string(), db.string()));
    }
  }
  return ok_status();
}

// A link met on a path whose target does not exist, with the links that led to it (a link to a
// link, or to a path below one).
struct DanglingLink {
  fs::path link;
  fs::path to;
  std::vector<fs::path> through;
};

// The link that leads nowhere on the way to `path`, following links to links: the last of a
// chain is the one whose target is missing, never one whose target is there.
std::optional<DanglingLink> find_dangling_link(const fs::path& path, int depth = 0) {
  constexpr int kMaxLinks = 40;  // as the kernel follows at most
  fs::path walked;
  for (const fs::path& part : path) {
    if (part.empty()) continue;  // a final '/'
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) return std::nullopt;  // missing from here on
    if (!S_ISLNK(st.st_mode) || ::stat(walked.c_str(), &st) == 0 || errno != ENOENT) continue;
    std::error_code ec;
    const fs::path to = fs::read_symlink(walked, ec);
    if (ec) return std::nullopt;
    if (depth < kMaxLinks) {
      const fs::path next = to.is_absolute() ? to : walked.parent_path() / to;
      if (auto deeper = find_dangling_link(next, depth + 1)) {
        deeper->through.insert(deeper->through.begin(), walked);
        return deeper;
      }
    }
    return DanglingLink{walked, to, {}};
  }
  return std::nullopt;
}

// A push makes a folder remote's missing folders, but never through a link that leads nowhere
// (which mkdir answers with "File exists"): the link whose target is missing is named, with where
// it leads and the links that led to it.
Status refuse_dangling_link(const Remote& remote) {
  const auto* f = std::get_if<FolderRemote>(&remote);
  struct stat st {};
  if (f == nullptr || ::stat(f->path.c_str(), &st) == 0 || errno != ENOENT) return ok_status();
  const std::optional<DanglingLink> found = find_dangling_link(f->path);
  if (!found) return ok_status();
  std::string text = fmt::format("{} is a link to {}, which does not exist", found->link.string(),
                                 found->to.string());
  if (!found->through.empty()) {
    std::string chain;
    for (const fs::path& p : found->through) chain += (chain.empty() ? "" : ", ") + p.string();
    text += fmt::format(" (reached through {})", chain);
  }
  return Error(ErrorCode::kNotFound, std::move(text));
}

}  // namespace

// The edges are ordered first and
// their texts looked up only for the first few: joining both chunks to every live edge before the
// sort cost two index lookups a row. An edge whose chunk is missing is passed over, as the join
// would drop it.
Result<std::vector<std::pair<std::string, std::string>>> recent_lessons(
    const store::CausalStore& store) {
  constexpr size_t kLessons = 3;
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto edges, conn->prepare("SELECT from_id, to_id FROM causal_edges "
                                                "WHERE valid_to IS NULL "
                                                "ORDER BY discovered_at DESC, id DESC"));
  TW_ASSIGN_OR_RETURN(auto text_of, conn->prepare("SELECT text FROM chunks WHERE id = ?1"));
  // The chunk whose id is column `col` of the current edge row, if there is one, and its text
  // (checked only once both ends are known to exist, as the join's row would be).
  const auto lookup = [&](int col) -> Result<std::optional<Result<std::string>>> {
    text_of->reset();
    const int rc = sqlite3_bind_value(text_of->get(), 1, sqlite3_column_value(edges->get(), col));
    if (rc != SQLITE_OK) return store::db_error(conn->handle(), rc).wrap("query failed");
    auto row = text_of->step();
    if (!row.ok()) return std::move(row).error().wrap("query failed");
    if (!*row) return std::optional<Result<std::string>>();
    return std::optional<Result<std::string>>(text_of->get_text(0));
  };
  std::vector<std::pair<std::string, std::string>> out;
  while (out.size() < kLessons) {
    auto row = edges->step();
    if (!row.ok()) return std::move(row).error().wrap("query failed");
    if (!*row) break;
    TW_ASSIGN_OR_RETURN(auto cause, lookup(0));
    if (!cause) continue;
    TW_ASSIGN_OR_RETURN(auto effect, lookup(1));
    if (!effect) continue;
    TW_ASSIGN_OR_RETURN(auto cause_text, std::move(*cause));
    TW_ASSIGN_OR_RETURN(auto effect_text, std::move(*effect));
    out.emplace_back(std::move(cause_text), std::move(effect_text));
  }
  return out;
}

CommandResult push(const Args& args, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(SyncArgs a, parse_args(args));
  const fs::path state = state_dir(a.db);
  TW_ASSIGN_OR_RETURN(Remote remote, resolve_remote(state, a.remote));
  TW_ASSIGN_OR_RETURN(auto local, read_head(state));
  if (!local) {
    out << "nothing to push (no commits)\n";
    return 0;
  }
  warn_plain_http(remote, err);
  TW_TRY(refuse_dangling_link(remote));
  TW_ASSIGN_OR_RETURN(auto remote_head, get_remote_ref(remote));
  util::test_point(kPushHeadRead);
  std::vector<std::string> list;
  bool met_remote = false;
  std::unordered_set<std::string> seen;
  std::optional<std::string> current = *local;
  while (current) {
    if (remote_head && *current == *remote_head) {
      met_remote = true;
      break;
    }
    if (!seen.insert(*current).second) {
      return Error(ErrorCode::kParse, fmt::format("commit history loops at {:.8}", *current));
    }
    if (list.size() >= kMaxHistory) {
      return Error(ErrorCode::kParse,
                   fmt::format("commit history longer than {} commits", kMaxHistory));
    }
    list.push_back(*current);
    TW_ASSIGN_OR_RETURN(Commit c, load_local_commit(state, *current));
    current = c.meta.parent;
  }
  if (list.empty()) {
    out << "everything up-to-date\n";
    return 0;
  }
  if (!met_remote && remote_head) {
    return Error(ErrorCode::kAlreadyExists,
                 fmt::format("remote has commit(s) you don't (remote HEAD {:.8}) \u2014 pull first "
                             "(fast-forward check)",
                             *remote_head));
  }
  const bool folder = std::holds_alternative<FolderRemote>(remote);
  if (folder) {
    for (const auto& hash : list) TW_TRY(check_folder_object(state, hash));
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto text = read_file(state / "objects" / *it);
    if (!text.ok()) {
      return std::move(text).error().wrap(
          fmt::format("local object {:.8} missing (corrupt .vq?)", *it));
    }
    if (folder && text->size() > max_remote_object()) {
      return folder_object_too_large(*it, text->size());
    }
    TW_TRY(put_remote_object(remote, *it, *text));
  }
  TW_TRY(put_remote_ref(remote, *local, remote_head));
  out << fmt::format("pushed {} commit(s) \u2192 {}\n", list.size(), remote_display(remote));
  return 0;
}

CommandResult pull(const Args& args, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(SyncArgs a, parse_args(args));
  const fs::path db(a.db);
  const fs::path state = state_dir(db);
  TW_ASSIGN_OR_RETURN(Remote remote, resolve_remote(state, a.remote));
  warn_plain_http(remote, err);
  TW_TRY(require_remote_folder(remote));
  TW_ASSIGN_OR_RETURN(RemoteRef remote_ref, read_remote_ref(remote));
  const std::optional<std::string>& remote_head = remote_ref.head;
  if (!remote_head) {
    out << "nothing to pull (remote is empty)\n";
    if (remote_ref.unknown_not_found) {
      err << "hint: " << terminal_text::visible(address_hint(remote_display(remote))) << "\n";
    }
    return 0;
  }
  TW_ASSIGN_OR_RETURN(auto local, read_head(state));
  // Nothing is made beside the store until the remote chain is downloaded and verified: the
  // objects wait in the state folder when there is one, else in the system's temp folder.
  std::error_code ec;
  const bool have_state = fs::is_directory(state, ec);
  Incoming incoming(have_state ? std::optional<fs::path>(state) : std::nullopt,
                    have_state ? ".incoming" : ".tarnwick-pull");
  TW_ASSIGN_OR_RETURN(RemoteChain chain, walk_remote(remote, *remote_head, local, incoming));
  std::vector<std::string> list(chain.hashes.rbegin(), chain.hashes.rend());
  if (list.empty()) {
    out << "already up to date\n";
    return 0;
  }
  const bool fast_forward = chain.reached_local || !local;
  if (!fast_forward) {
    return Error(
        ErrorCode::kAlreadyExists,
        fmt::format("histories diverged: local HEAD {:.8} is not on the remote's chain (remote "
                    "has {} commit(s) you lack). No merge in MVP \u2014 pull is fast-forward only. "
                    "Clone the remote into a fresh --db if you want its state (your uncommitted "
                    "records can be re-imported from a backup or export).",
                    *local, list.size()));
  }
  PullLeftovers made;
  TW_TRY(made.make_state(state));
  TW_TRY(made.make_store(db));
  TW_ASSIGN_OR_RETURN(auto store, cli::open_store(a.db));
  auto backup = backup_db_file(store, state, "pre-pull", now_unix_secs());
  if (!backup.ok()) {
    return std::move(backup).error().wrap(
        "cannot back up the store before pulling into it; nothing was pulled");
  }
  const fs::path backup_path = backup->path;
  made.made_backup(std::move(backup).value());
  // The whole chain is applied in one transaction from the kept objects; only once the store
  // holds it do the objects join the local ones, and the head moves last.
  TW_ASSIGN_OR_RETURN(auto stats,
                      apply_commits(store, incoming.fetch(), list, [&] { made.keep(); }));
  TW_ASSIGN_OR_RETURN(Counts counts, counts_after(store, stats));
  TW_TRY(incoming.commit_to(state / "objects", list));
  TW_TRY(update_ref(state, *remote_head));
  out << fmt::format(
      "pulled {} commit(s) \u2192 working tree updated (edges {}, meta_edges {}, chunks {})\n",
      list.size(), counts.edges, counts.meta_edges, counts.chunks);
  out << fmt::format(
      "  imported {} \u00b7 aligned {} \u00b7 skipped_duplicate {} \u00b7 skipped_invalid {}\n",
      stats.imported, stats.aligned, stats.skipped_duplicate, stats.skipped_invalid);
  out << fmt::format("  pre-pull backup: {}\n", backup_path.string());
  if (local) out << "  local-only uncommitted records (if any) are preserved; commit to snapshot them\n";
  return 0;
}

CommandResult clone(const Args& args, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(SyncArgs a, parse_args(args));
  if (!a.remote) return arg_error("clone requires a <path|remote> argument");
  const fs::path db(a.db);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(db, ec))) {
    return arg_error(fmt::format("refusing to clone over existing DB {}", a.db));
  }
  TW_TRY(refuse_leftover_log(db));
  const fs::path state = state_dir(db);
  TW_ASSIGN_OR_RETURN(json remotes_file, read_remotes_file(state));
  const std::string& arg = *a.remote;
  std::optional<Remote> remote;
  if (arg.rfind("http://", 0) == 0 || arg.rfind("https://", 0) == 0) {
    remote = make_remote(arg, env_bearer_token());
  } else if (auto entry = lookup_remote(remotes_file, arg)) {
    std::optional<std::string> token = entry->token;
    if (token && token->empty()) token.reset();
    remote = make_remote(entry->url, token);
  } else if (looks_like_path(arg)) {
    remote = make_remote(arg, std::nullopt);
  } else {
    return arg_error(fmt::format(
        "'{}' is neither a path/URL nor a registered agent \u2014 run `cloud register {} "
        "<server-url>` first",
        arg, arg));
  }
  json origin;
  if (const auto* f = std::get_if<FolderRemote>(&*remote)) {
    origin = json{{"url", "file://" + f->path.string()}, {"token", nullptr}};
  } else {
    const auto& s = std::get<ServerRemote>(*remote);
    origin = json{{"url", s.url}, {"token", s.token ? json(*s.token) : json(nullptr)}};
  }
  {
    Status storable = require_storable_place(origin["url"].get<std::string>());
    if (!storable.ok()) return std::move(storable).error().wrap("cannot save origin");
  }
  warn_plain_http(*remote, err);
  TW_TRY(require_remote_folder(*remote));
  TW_ASSIGN_OR_RETURN(RemoteRef remote_ref, read_remote_ref(*remote));
  const std::optional<std::string>& head = remote_ref.head;
  if (!head) {
    std::string text =
        fmt::format("nothing to clone (remote is empty): {}", remote_display(*remote));
    if (remote_ref.unknown_not_found) text += "; " + address_hint(remote_display(*remote), "it");
    return Error(ErrorCode::kNotFound, std::move(text));
  }

  // The whole chain is downloaded and verified into the system's temp folder before anything
  // is created beside the database path.
  Incoming incoming(std::nullopt, ".tarnwick-clone");
  TW_ASSIGN_OR_RETURN(RemoteChain chain, walk_remote(*remote, *head, std::nullopt, incoming));
  std::vector<std::string> list(chain.hashes.rbegin(), chain.hashes.rend());

  // The store is built whole under a name of its own and appears at the database path last, once
  // the state folder holds its objects, HEAD and origin: until then nothing is at that path, and
  // whatever an interrupted clone left, the same clone can run again.
  TW_TRY(cli::prepare_db_dir(a.db));
  TW_ASSIGN_OR_RETURN(NewStore fresh, NewStore::create(db, "clone", 0644));
  std::string report;
  {
    TW_ASSIGN_OR_RETURN(auto store, cli::open_store(fresh.path().string()));
    TW_ASSIGN_OR_RETURN(auto stats, apply_commits(store, incoming.fetch(), list));
    TW_ASSIGN_OR_RETURN(Counts counts, counts_after(store, stats));
    TW_ASSIGN_OR_RETURN(auto lessons, recent_lessons(store));
    TW_TRY(fold_log(store));
    report = fmt::format("Cloned agent {} \u00b7 edges {} \u00b7 meta_edges {} \u00b7 chunks {}\n",
                         chain.head_agent.value_or(""), counts.edges, counts.meta_edges,
                         counts.chunks);
    report += fmt::format("  imported {} \u00b7 HEAD {:.8}\n", stats.imported, *head);
    report += fmt::format("  origin \u2192 {}\n", remote_display(*remote));
    if (lessons.empty()) report += "  (no lessons yet)\n";
    if (!lessons.empty()) report += "  recent lessons:\n";
    for (const auto& [cause, effect] : lessons) {
      report += fmt::format("    \u00b7 {} \u2192 {}\n", cause, effect);
    }
  }

  // Clones of one target place one after the other, so the state folder that one fills is never
  // taken for another's own, and a clone that finds the store placed meanwhile refuses. A state
  // folder that was there before (remotes registered for this store, or what a killed clone left)
  // keeps what it holds; one this clone made goes again if the clone fails or a signal ends it
  // before the store is in place.
  TW_ASSIGN_OR_RETURN(PlacingLock placing, PlacingLock::take(state, /*create=*/true));
  if (fs::exists(fs::symlink_status(db, ec))) {
    if (placing.made()) ::rmdir(state.c_str());  // still empty: nothing was put in it yet
    return arg_error(fmt::format("refusing to clone over existing DB {}", a.db));
  }
  Status placed = [&]() -> Status {
    TW_TRY(init_state_dir(state));
    TW_TRY(incoming.commit_to(state / "objects", list));
    TW_TRY(update_ref(state, *head));
    TW_ASSIGN_OR_RETURN(json file, read_remotes_file(state));
    TW_ASSIGN_OR_RETURN(json * remotes, remotes_member(file));
    (*remotes)["origin"] = origin;
    TW_TRY(write_remotes_file(state, file));
    // From here on the state folder is whole: kept should the rename below be interrupted.
    placing.keep();
    Status moved = fresh.place(/*replace=*/false);
    if (!moved.ok() && moved.error().code() == ErrorCode::kAlreadyExists) {
      return arg_error(fmt::format("refusing to clone over existing DB {}", a.db));
    }
    return moved;
  }();
  if (!placed.ok()) {
    // A store that stands at the target now (put there by a command that takes no lock, or by a
    // clone where the folder could not be locked) may be one that the state folder belongs to.
    if (placing.made() && !fresh.placed() && !fs::exists(fs::symlink_status(db, ec))) {
      remove_tree(state);
    }
    return std::move(placed).error();
  }
  out << terminal_text::visible(report);  // the lessons are the remote's texts
  return 0;
}

}  // namespace tarnwick::cli::commands::git
