// The snapshot state folder beside a store (`<db>.vq/`: objects/, refs/heads/main, HEAD,
// backups/) and its commit objects: a meta line, then the store's export record lines, named by
// the SHA-256 of those lines. Operations run on the calling thread; the folder has no lock, and
// every file is replaced whole through atomic_write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/io/export.hpp"
#include "cli/commands/io/import.hpp"
#include "core/store/pool.hpp"
#include "core/util/interrupt_cleanup.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::git {

// Walks of the parent chain stop with an error past this many commits.
inline constexpr size_t kMaxHistory = 100000;

struct Counts {
  uint64_t edges = 0;
  uint64_t meta_edges = 0;
  uint64_t chunks = 0;
};

struct CommitMeta {
  int64_t format_version = 1;
  std::string hash;
  std::optional<std::string> parent;
  std::string message;
  std::string agent_id;
  int64_t created_at = 0;
  Counts counts;
};

// A verified commit object. The record lines view `text`, which the commit owns.
struct Commit {
  CommitMeta meta;
  std::unique_ptr<std::string> text;
  std::vector<std::string_view> records;

  // The record lines joined with line feeds, as the import takes them.
  std::string joined_records() const;
};

struct Snapshot {
  io::ExportLines lines;  // the export's lines, its header first
  Counts counts;

  // The record lines (all but the header), each followed by a line feed, in pieces.
  std::vector<std::string_view> records() const { return lines.pieces(1); }
};

// Text a command stores from its arguments (a commit message, a remote's name or place) must read
// back: bytes that are not UTF-8 are refused before anything is written, with "<what> is not valid
// UTF-8" (kInvalidArgument).
[[nodiscard]] Status require_utf8(std::string_view text, std::string_view what);

// `db` with ".vq" appended to its last component.
std::filesystem::path state_dir(const std::filesystem::path& db);
// Creates objects/, refs/heads/ and backups/ (with missing parents).
[[nodiscard]] Status init_state_dir(const std::filesystem::path& state);

// The file's text trimmed of white space: none when the file is missing or blank. Any other
// read failure, and bytes that are not UTF-8, are errors: an unreadable branch is never taken
// for an unborn one.
[[nodiscard]] Result<std::optional<std::string>> read_trimmed(const std::filesystem::path& path);
// The branch head of the state folder (refs/heads/main), as read_trimmed.
[[nodiscard]] Result<std::optional<std::string>> read_head(const std::filesystem::path& state);

// Writes HEAD ("ref: refs/heads/main") when it does not exist, then refs/heads/main.
[[nodiscard]] Status update_ref(const std::filesystem::path& state, std::string_view hash);

// Lower-case hex SHA-256 of the lines joined with "\n" (no final line feed).
std::string records_hash(const std::vector<std::string>& lines);
std::string records_hash(const std::vector<std::string_view>& lines);

// records_hash of lines given as consecutive pieces of text, each line followed by a line feed.
std::string records_text_hash(const std::vector<std::string_view>& records);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// 64 hexadecimal digits of either case.
bool is_commit_hash(std::string_view s);
// 64 lower-case hexadecimal digits: the form a hash must have before it enters a path or URL.
bool is_canonical_hash(std::string_view s);

// The compact meta line, keys in field order.
std::string encode_meta_line(const CommitMeta& meta);
// The object text: meta line, "\n", the record lines joined with "\n", "\n".
std::string build_commit_object(const CommitMeta& meta, const std::vector<std::string>& lines);

// Writes the object of `meta` over record lines given as records_text_hash takes them, through
// atomic_write: the same bytes as build_commit_object.
[[nodiscard]] Status write_commit_object(const std::filesystem::path& target,
                                         const CommitMeta& meta,
                                         const std::vector<std::string_view>& records);

// Parses and verifies an object against `expected_hash`.
[[nodiscard]] Result<Commit> parse_commit_object(std::string text, std::string_view expected_hash);
// Reads objects/<hash> and verifies it. "commit {:.8} not found locally (pull first?)".
[[nodiscard]] Result<Commit> load_local_commit(const std::filesystem::path& state,
                                               std::string_view hash);

// The meta line of objects/<hash> alone, read and checked to name `hash`; the records are
// neither read nor verified. Errors as load_local_commit's.
[[nodiscard]] Result<CommitMeta> load_local_meta(const std::filesystem::path& state,
                                                 std::string_view hash);

// The export of the whole store (invalidated records included, unredacted) without its header.
[[nodiscard]] Result<Snapshot> snapshot_records(const store::CausalStore& store);
[[nodiscard]] Result<Counts> store_counts(const store::CausalStore& store);
// store_counts after `stats`'s import: the counts the import kept when it loaded an empty store,
// else read from the store.
[[nodiscard]] Result<Counts> counts_after(const store::CausalStore& store,
                                          const io::ImportStats& stats);

using ObjectFetch = std::function<Result<std::string>(const std::string& hash)>;

// Fetches, verifies and imports (align on) the commits in order, all in one transaction: an error
// leaves the store as it was. An import error names its commit ("commit {:.8} cannot be applied;
// the store is unchanged"). `on_committed` runs as the transaction commits, with no interrupting
// signal taken between the two: what it keeps is kept exactly when the commits are in.
[[nodiscard]] Result<io::ImportStats> apply_commits(
    const store::CausalStore& store, const ObjectFetch& fetch,
    const std::vector<std::string>& hashes, const std::function<void()>& on_committed = {});

// A command's backup of its store, registered for removal should a signal end the process from
// the moment it appears under its name: release on_signal once it is wanted whatever happens.
struct Backup {
  std::filesystem::path path;
  util::RemoveOnInterrupt on_signal;
};

// A copy of the store (the log's frames included) through SQLite's backup, under the first
// name of unused_backup_path that it can claim: a name taken before or while the copy is made
// (another backup of the same second) is passed over, never replaced.
[[nodiscard]] Result<Backup> backup_db_file(const store::CausalStore& store,
                                            const std::filesystem::path& state,
                                            std::string_view prefix, int64_t secs);
// backups/<prefix>-<secs>.db, or with "-2", "-3", … before ".db" when that name exists.
std::filesystem::path unused_backup_path(const std::filesystem::path& state,
                                         std::string_view prefix, int64_t secs);

int64_t now_unix_secs();

// Calls `visit` for each commit from `head` back to the first one (or until `visit` returns
// false), each object read once. A hash met twice ends the walk with "commit history loops at
// {:.8}", more than kMaxHistory commits with "commit history longer than 100000 commits".
using CommitVisitor = std::function<Result<bool>(const Commit& commit, const Commit* parent)>;
[[nodiscard]] Status walk_history(const std::filesystem::path& state, const std::string& head,
                                  const CommitVisitor& visit);

}  // namespace tarnwick::cli::commands::git
