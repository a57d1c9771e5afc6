#include "cli/commands/misc/restore_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/migrate/migrate.hpp"
#include "core/migrate/schema.hpp"
#include "core/store/busy.hpp"
#include "core/store/copy_locks.hpp"
#include "core/store/file_header.hpp"
#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/unique_fd.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

namespace fs = std::filesystem;

Error not_a_store(const fs::path& source, std::string_view why) {
  return Error(ErrorCode::kInvalidArgument,
               fmt::format("not a tarnwick store: {} ({})", source.string(), why));
}

// The source as a refusal names it: the name typed, and the links of its file where no log or
// journal lay beside that name (1 otherwise), as a log beside another of its names goes unread.
struct Shown {
  const fs::path& path;
  nlink_t links = 1;
};

// A refusal for what the file holds, which its log could explain where that lies elsewhere.
Error unsound(const Shown& source, std::string why) {
  if (source.links > 1) {
    why += fmt::format("; the file has {} links, and its log may lie beside another of its names",
                       source.links);
  }
  return not_a_store(source.path, why);
}

constexpr std::string_view kNotADatabase = "it is not an SQLite database";

// Copies made before one is taken as consistent: each new try follows another process opening
// the store while the last was made, which happens once per process that starts using it.
constexpr int kCopyTries = 3;

// Times the restore starts over from the name, which was found to lead to another file than the
// one opened (a store renamed over it, as a job that replaces "latest.db" does): more means the
// name is being replaced without pause.
constexpr int kStartOvers = 3;

// What the first bytes of a database file say about its length: the page size and, when the
// header's own count is current (its "valid-for" number equals the change counter), the count.
struct DbHeader {
  int64_t page_size = 0;
  std::optional<int64_t> pages;
};

struct SourceFile {
  int64_t size = 0;
  mode_t mode = 0;
  nlink_t links = 1;
  std::string head;  // its header, or all of it when shorter
};

// The names errors give: the source and the target as typed.
struct Naming {
  const fs::path& source;
  const fs::path& target;
};

uint32_t big_endian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

Error io_error(std::string_view what, const fs::path& p, int err) {
  return Error(ErrorCode::kIo, fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

bool out_of_room(int err) { return err == ENOSPC || err == EDQUOT; }

Error no_room(const Naming& n, int64_t size, int err) {
  return no_room_beside(n.target, fmt::format("a copy of {}", n.source.string()), size, err);
}

// O_NONBLOCK: a fifo under the name is refused rather than waited on.
Result<util::UniqueFd> open_for_reading(const fs::path& p) {
  util::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return io_error("cannot open", p, errno);
  return fd;
}

// The size, mode and header of the file open as `fd`; `shown` names it in errors.
Result<SourceFile> read_head(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error("cannot read", shown, errno);
  if (!S_ISREG(st.st_mode)) return not_a_store(shown, "it is not a regular file");
  SourceFile file;
  file.size = st.st_size;
  file.mode = static_cast<mode_t>(st.st_mode & 0666);
  file.links = st.st_nlink;
  file.head.resize(store::kDbHeaderBytes);
  size_t got = 0;
  while (got < store::kDbHeaderBytes) {
    const ssize_t n =
        ::pread(fd, file.head.data() + got, store::kDbHeaderBytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error("cannot read", shown, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  file.head.resize(got);
  return file;
}

Result<DbHeader> parse_header(const Shown& source, const SourceFile& file) {
  const std::string_view head = file.head;
  if (!store::starts_as_database(head)) return not_a_store(source.path, kNotADatabase);
  if (head.size() < store::kDbHeaderBytes) {
    return not_a_store(source.path, fmt::format("cut short: {} bytes, less than its {}-byte header",
                                                file.size, store::kDbHeaderBytes));
  }
  DbHeader header;
  header.page_size = store::header_page_size(head);
  const bool power_of_two = (header.page_size & (header.page_size - 1)) == 0;
  if (header.page_size < 512 || !power_of_two) {
    return unsound(source,
                   fmt::format("damaged: its header gives a page size of {}", header.page_size));
  }
  const uint32_t pages = big_endian(head, 28, 4);
  if (pages > 0 && big_endian(head, 92, 4) == big_endian(head, 24, 4)) header.pages = pages;
  return header;
}

Status whole_length(const Shown& source, int64_t size, int64_t pages, int64_t page_size) {
  const int64_t expected = pages * page_size;
  if (size >= expected) return ok_status();
  return unsound(source, fmt::format("cut short: {} bytes of {}", size, expected));
}

// The length is checked from the header: SQLite reads a page past the end of the file as zeros,
// so a copy missing its last bytes can still pass every check that reads it. A file longer than
// its count is whole, as SQLite reads only the counted pages (a checkpoint that could not shrink
// the file leaves it so). Where a log or a journal lies beside the file (`unsettled`), pages may
// rightly live in the log alone, or a rollback give the file another length, so there the file
// need only hold whole pages (SQLite writes no other), and a page that is in neither reads as
// zeros and fails the integrity check.
Result<DbHeader> check_shape(const Shown& source, const SourceFile& file, bool unsettled) {
  if (file.size == 0) return not_a_store(source.path, "the file is empty");
  TW_ASSIGN_OR_RETURN(const DbHeader header, parse_header(source, file));
  if (unsettled && file.size % header.page_size != 0) {
    return unsound(source, fmt::format("cut short: {} bytes, not a whole number of {}-byte pages",
                                       file.size, header.page_size));
  }
  if (header.pages && !unsettled) {
    TW_TRY(whole_length(source, file.size, *header.pages, header.page_size));
  }
  return header;
}

// The first finding of an integrity check, without the heading SQLite puts before findings about
// pages.
std::string first_finding(std::string_view verdict) {
  constexpr std::string_view kHeading = "*** in database main ***\n";
  if (verdict.substr(0, kHeading.size()) == kHeading) verdict.remove_prefix(kHeading.size());
  return std::string(verdict.substr(0, verdict.find('\n')));
}

// An error SQLite met in reading `source`, told as what it says about the file.
Error refusal(const Shown& source, Error error) {
  const std::string& text = error.message();
  if (text == sqlite3_errstr(SQLITE_NOTADB)) return not_a_store(source.path, kNotADatabase);
  if (text == sqlite3_errstr(SQLITE_CORRUPT)) {
    return unsound(source, fmt::format("damaged: {}", text));
  }
  return std::move(error).wrap(fmt::format("cannot check {}", source.path.string()));
}

// The name SQLite reaches the source's file by (every link replaced: "/dev/stdin" by the file
// the shell opened), and that file open through it.
struct Located {
  std::string full;
  util::UniqueFd fd;  // not open where `full` leads to another file than the name typed did
  store::FileId id;   // of the file open as `fd`
};

// Where the name typed (open as `typed`) and the name SQLite would use lead to different files,
// the log and journal beside the latter are not the file's own: `fd` is left closed. That is so
// of a descriptor of a file since deleted or replaced, and of a name another file was renamed
// over between the two openings.
Result<Located> locate(const fs::path& source, int typed) {
  TW_ASSIGN_OR_RETURN(std::string full, store::file_full_path(source.string()));
  TW_ASSIGN_OR_RETURN(const store::FileId want, store::file_id(typed, source));
  util::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0 && errno != ENOENT && errno != ENOTDIR) {
    return io_error("cannot open", full, errno);
  }
  if (fd.get() >= 0) {
    TW_ASSIGN_OR_RETURN(const store::FileId got, store::file_id(fd.get(), full));
    if (got != want) fd.reset();
  }
  return Located{std::move(full), std::move(fd), want};
}

Error not_beside_its_log(const fs::path& source, const std::string& full) {
  return Error(ErrorCode::kInvalidArgument,
               fmt::format("cannot read {}: the file it leads to is not at {}, so its log cannot "
                           "be found beside it",
                           source.string(), full));
}

Error kept_replaced(const fs::path& source) {
  return Error(ErrorCode::kBusy,
               fmt::format("cannot read {}: other files kept taking its name while it was read",
                           source.string()));
}

// Opens "<full><suffix>" as SQLite would, naming `source` in a refusal.
Result<util::UniqueFd> open_companion(const Located& at, std::string_view suffix,
                                      const fs::path& source) {
  Result<util::UniqueFd> fd = store::open_beside(at.full + std::string(suffix));
  if (!fd.ok()) return std::move(fd).error().wrap(fmt::format("cannot read {}", source.string()));
  return fd;
}

int64_t size_of(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Whether SQLite reads from the log or journal open as `log` and `journal` (either may be empty):
// a log holding frames, a journal holding anything.
bool read_beside(const util::UniqueFd& log, const util::UniqueFd& journal) {
  return size_of(log.get()) > store::kLogHeaderBytes || size_of(journal.get()) > 0;
}

// Whether a log or journal SQLite reads from lies beside the database file.
Result<bool> unsettled(const Located& at, const fs::path& source) {
  TW_ASSIGN_OR_RETURN(const util::UniqueFd log, open_companion(at, "-wal", source));
  TW_ASSIGN_OR_RETURN(const util::UniqueFd journal, open_companion(at, "-journal", source));
  return read_beside(log, journal);
}

std::string copy_name(std::string_view suffix) {
  return std::string(kSourceCopyName) + std::string(suffix);
}

// A new file `name` in `folder`, made with `mode` (the creation mask applied).
Result<util::UniqueFd> create_in(const RestoreFolder& folder, const std::string& name, mode_t mode,
                                 const Naming& n, int64_t size) {
  util::UniqueFd out(::openat(folder.fd(), name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() >= 0) return out;
  if (out_of_room(errno)) return no_room(n, size, errno);
  return io_error("cannot copy", n.source, errno);
}

// Copies what the file open as `from` holds, to its end at the time of reading, into `out`. A
// failed read names `shown`, the file read. The kernel copies where it can (with no pass through
// this process, or by sharing the blocks); where it cannot, or fails for another reason than a
// full disk, the rest is read and written here, which tells which side failed.
Status copy_whole(int from, int out, const fs::path& shown, const Naming& n, int64_t size) {
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::copy_file_range(from, &at, out, nullptr, size_t{1} << 30, 0);
    if (got == 0) return ok_status();
    if (got > 0) continue;
    if (errno == EINTR) continue;
    if (out_of_room(errno)) return no_room(n, size, errno);
    break;
  }
  std::vector<char> buffer(size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::pread(from, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return io_error("cannot read", shown, errno);
    if (got == 0) return ok_status();
    at += got;
    for (ssize_t put = 0; put < got;) {
      const ssize_t w = ::write(out, buffer.data() + put, static_cast<size_t>(got - put));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && out_of_room(errno)) return no_room(n, size, errno);
      if (w < 0) return io_error("cannot copy", n.source, errno);
      put += w;
    }
  }
}

// Copies the companion "<full><suffix>" open as `from`, when there is one, into the folder.
Status copy_companion(const util::UniqueFd& from, const Located& at, std::string_view suffix,
                      const RestoreFolder& folder, const Naming& n, int64_t size) {
  if (from.get() < 0) return ok_status();
  TW_ASSIGN_OR_RETURN(const util::UniqueFd out,
                      create_in(folder, copy_name(suffix), 0600, n, size));
  return copy_whole(from.get(), out.get(), at.full + std::string(suffix), n, size);
}

void remove_copies(const RestoreFolder& folder) {
  for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
    (void)::unlinkat(folder.fd(), copy_name(suffix).c_str(), 0);
  }
}

struct Copied {
  bool consistent = false;  // no other process opened the store while it was copied
  bool unsettled = false;   // a log with frames or a journal came with it
  mode_t mode = 0;          // the mode the copy is to have once settled
  int64_t size = 0;         // the bytes copied
  nlink_t links = 1;        // of the file copied
};

// Copies the database file, its log and its journal into `folder` under `locks`, the database
// file made with `mode` and, until SQLite has settled it, writable by its owner. Not consistent
// where another process opened the store meanwhile (its shared-memory index came or went), as a
// checkpoint of that process may have written the file while it was read.
Result<Copied> copy_once(const Located& at, const store::CopyLocks& locks,
                         const RestoreFolder& folder, mode_t mode, const Naming& n) {
  remove_copies(folder);
  // Opened only now: a journal or log opened before may be one a writer has since finished with.
  TW_ASSIGN_OR_RETURN(const util::UniqueFd log, open_companion(at, "-wal", n.source));
  TW_ASSIGN_OR_RETURN(const util::UniqueFd journal, open_companion(at, "-journal", n.source));
  Copied copied;
  copied.size = size_of(at.fd.get()) + size_of(log.get()) + size_of(journal.get());
  copied.unsettled = read_beside(log, journal);
  TW_ASSIGN_OR_RETURN(const util::UniqueFd out,
                      create_in(folder, copy_name(""), mode, n, copied.size));
  struct stat made {};
  // SQLite must be able to write the copy to roll a journal back or fold a log in.
  if (::fstat(out.get(), &made) != 0 ||
      ::fchmod(out.get(), (made.st_mode & 0777) | S_IRUSR | S_IWUSR) != 0) {
    return io_error("cannot copy", n.source, errno);
  }
  copied.mode = made.st_mode & 0777;
  TW_TRY(copy_whole(at.fd.get(), out.get(), n.source, n, copied.size));
  TW_TRY(copy_companion(log, at, "-wal", folder, n, copied.size));
  TW_TRY(copy_companion(journal, at, "-journal", folder, n, copied.size));
  copied.consistent = store::file_id_at(at.full + "-shm") == locks.index();
  return copied;
}

// Whether the failure SQLite met on `db` was a full disk or quota.
bool out_of_room(sqlite3* db) {
  return (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL ||
         out_of_room(sqlite3_system_errno(db));
}

Result<std::string> text_row(store::Connection& conn, std::string_view sql) {
  TW_ASSIGN_OR_RETURN(auto stmt, conn.prepare_uncached(sql));
  TW_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::string();
  return stmt.get_text(0);
}

// Lets SQLite read the copy `db` as it would the source: a hot journal beside it is rolled back
// at the first read, a log is recovered (whole commits only) and folded into the file, and the
// last connection's close removes both. The copy is then one standalone file.
Status settle(const fs::path& db, const Naming& n, int64_t size) {
  {
    TW_ASSIGN_OR_RETURN(store::Db opened,
                        store::Db::open(store::absolute_file_name(db),
                                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    store::set_busy_wait(opened.get(), store::kBusyTimeoutMs);
    store::Connection conn(std::move(opened));
    Status done = [&]() -> Status {
      {
        TW_ASSIGN_OR_RETURN(auto read, conn.prepare_uncached("SELECT count(*) FROM sqlite_master"));
        TW_TRY(read.step());
      }
      TW_ASSIGN_OR_RETURN(const std::string mode, text_row(conn, "PRAGMA journal_mode"));
      if (mode != "wal") return ok_status();
      TW_ASSIGN_OR_RETURN(auto fold, conn.prepare_uncached("PRAGMA wal_checkpoint(TRUNCATE)"));
      TW_ASSIGN_OR_RETURN(bool row, fold.step());
      if (row && fold.int64_at(0) == 0) return ok_status();
      return Error(ErrorCode::kBusy, "its log could not be folded in");
    }();
    if (!done.ok()) {
      sqlite3* handle = conn.handle();
      if (out_of_room(handle)) {
        return no_room(n, size, sqlite3_system_errno(handle) == EDQUOT ? EDQUOT : ENOSPC);
      }
      // What SQLite says of a damaged file comes in several texts ("malformed database schema
      // (…)", say); its code tells them.
      switch (sqlite3_extended_errcode(handle) & 0xff) {
        case SQLITE_CORRUPT:
          return not_a_store(n.source, fmt::format("damaged: {}", done.error().message()));
        case SQLITE_NOTADB:
          return not_a_store(n.source, kNotADatabase);
        default:
          return refusal(Shown{n.source}, std::move(done).error());
      }
    }
  }
  std::error_code ec;
  if (fs::exists(fs::path(db.string() + "-wal"), ec)) {
    return Error(ErrorCode::kInternal,
                 fmt::format("cannot check {}: its log could not be folded in", n.source.string()));
  }
  return ok_status();
}

// What only SQLite can tell about the standalone database file `db`: the schema, and every
// table and index read whole and compared with each other (a quick check compares no index with
// its table, so a copy whose last bytes are gone passes it). Where the header gave no current
// page count, the length is checked here against the count SQLite works from. Errors name
// `source`.
Status check_contents(const fs::path& db, const Shown& source, int64_t size,
                      const DbHeader& header) {
  TW_ASSIGN_OR_RETURN(
      store::Db opened,
      store::Db::open(store::absolute_file_name(db), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  store::set_busy_wait(opened.get(), store::kBusyTimeoutMs);
  store::Connection conn(std::move(opened));
  // The check reads pages again and again, more than the page cache holds; read from the mapped
  // file they cost no system call each. The copy is this process's own: nothing shrinks it
  // under the map.
  TW_TRY(conn.exec(fmt::format("PRAGMA mmap_size={}", size)));
  if (!header.pages) {
    // SQLite then counts the pages from the file's length, a part page as a whole one.
    TW_ASSIGN_OR_RETURN(auto count, conn.prepare_uncached("PRAGMA page_count"));
    TW_ASSIGN_OR_RETURN(bool row, count.step());
    const int64_t pages = row ? count.int64_at(0) : 0;
    TW_TRY(whole_length(source, size, pages, header.page_size));
  }
  TW_ASSIGN_OR_RETURN(int64_t version, migrate::read_user_version(conn));
  if (version > migrate::SCHEMA_VERSION) return migrate::newer_schema_error(version);
  for (const std::string_view table : {"chunks", "causal_edges"}) {
    TW_ASSIGN_OR_RETURN(bool present, migrate::table_exists(conn, table));
    if (!present) return unsound(source, fmt::format("it has no {} table", table));
  }
  TW_ASSIGN_OR_RETURN(auto check, conn.prepare_uncached("PRAGMA integrity_check(1)"));
  TW_ASSIGN_OR_RETURN(bool row, check.step());
  std::string verdict = "no answer";
  if (row) {
    TW_ASSIGN_OR_RETURN(verdict, check.get_text(0));
  }
  if (verdict != "ok") {
    return unsound(source, fmt::format("damaged: {}", first_finding(verdict)));
  }
  return ok_status();
}

// The private folder, made in `target`'s folder; errors name the target and the source.
Result<RestoreFolder> make_folder(const Naming& n) {
  Result<RestoreFolder> folder = RestoreFolder::create(n.target);
  if (folder.ok()) return folder;
  std::error_code ec;
  const bool replacing = fs::exists(fs::symlink_status(n.target, ec));
  return Error(folder.error().code(), folder.error().chain().back())
      .wrap(replacing
                ? fmt::format("cannot replace {} with {}", n.target.string(), n.source.string())
                : fmt::format("cannot create {} from {}", n.target.string(), n.source.string()));
}

// What one pass from the name made: the copy, or none where the name turned out to lead to
// another file than the one opened, with what to say should that go on.
struct Pass {
  std::optional<Copied> copied;
  std::optional<Error> moved;
};

// Opens the file `n.source` leads to, refuses it on what its header and length tell, and copies
// it into `folder` (made here once the locks are had, so that a restore killed while it waits
// for them leaves nothing) under the locks, which are on the file opened; everything is read
// from that one file.
Result<Pass> copy_pass(const Naming& n, std::optional<RestoreFolder>& folder) {
  TW_ASSIGN_OR_RETURN(const util::UniqueFd typed, open_for_reading(n.source));
  TW_TRY(read_head(typed.get(), n.source));
  TW_ASSIGN_OR_RETURN(const Located at, locate(n.source, typed.get()));
  if (at.fd.get() < 0) return Pass{std::nullopt, not_beside_its_log(n.source, at.full)};
  TW_ASSIGN_OR_RETURN(const SourceFile file, read_head(at.fd.get(), n.source));
  TW_ASSIGN_OR_RETURN(const bool beside, unsettled(at, n.source));
  TW_TRY(check_shape(Shown{n.source, beside ? 1 : file.links}, file, beside));
  // The copy is made with the source's mode (the creation mask applied), which it gets back
  // once settled: a store made from it is no wider than the source.
  Copied copied;
  for (int i = 0; i < kCopyTries && !copied.consistent; ++i) {
    TW_ASSIGN_OR_RETURN(
        const store::CopyLocks locks,
        store::CopyLocks::take(at.fd.get(), at.full, n.source, store::kBusyTimeoutMs));
    // The log and journal are opened by name: they are this file's only while the name leads
    // to it.
    if (store::file_id_at(at.full) != at.id) return Pass{std::nullopt, kept_replaced(n.source)};
    if (!folder) {
      // Beside the target rather than the source, which may be read-only; the folder the
      // target goes into has room for it and its backup anyway.
      TW_ASSIGN_OR_RETURN(RestoreFolder made, make_folder(n));
      folder.emplace(std::move(made));
    }
    TW_ASSIGN_OR_RETURN(copied, copy_once(at, locks, *folder, file.mode, n));
  }
  if (!copied.consistent) {
    return Error(ErrorCode::kBusy,
                 fmt::format("cannot read {}: other processes kept opening it while it was copied",
                             n.source.string()));
  }
  copied.links = file.links;
  return Pass{copied, std::nullopt};
}

}  // namespace

SourceCopy::SourceCopy(RestoreFolder folder, nlink_t links, bool alone)
    : folder_(std::move(folder)),
      db_(folder_.path() / kSourceCopyName),
      links_(links),
      alone_(alone) {}

Result<SourceCopy> copy_source(const fs::path& source, const fs::path& target) {
  const Naming n{source, target};
  remove_dead_restores(target);
  std::optional<RestoreFolder> folder;
  for (int pass = 0;; ++pass) {
    TW_ASSIGN_OR_RETURN(Pass done, copy_pass(n, folder));
    if (!done.copied) {
      if (pass == kStartOvers) return std::move(*done.moved);
      continue;
    }
    const Copied& copied = *done.copied;
    SourceCopy copy(std::move(*folder), copied.links, !copied.unsettled);
    // Where nothing came with the file that SQLite would read from, the file alone is what
    // SQLite reads.
    if (copied.unsettled) TW_TRY(settle(copy.db(), n, copied.size));
    if (::fchmodat(copy.folder().fd(), copy_name("").c_str(), copied.mode, 0) != 0) {
      return io_error("cannot copy", source, errno);
    }
    return copy;
  }
}

Status check_restorable(const SourceCopy& copy, const fs::path& source) {
  const Shown shown{source, copy.alone() ? copy.links() : 1};
  TW_ASSIGN_OR_RETURN(const util::UniqueFd fd, open_for_reading(copy.db()));
  TW_ASSIGN_OR_RETURN(const SourceFile file, read_head(fd.get(), source));
  TW_ASSIGN_OR_RETURN(const DbHeader header, check_shape(shown, file, false));
  Status checked = check_contents(copy.db(), shown, file.size, header);
  if (checked.ok()) return checked;
  switch (checked.error().code()) {
    case ErrorCode::kDatabase:
    case ErrorCode::kBusy:
    case ErrorCode::kIo:
      return refusal(shown, std::move(checked).error());
    default:
      return checked;
  }
}

}  // namespace tarnwick::cli::commands::misc
