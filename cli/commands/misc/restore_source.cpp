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

#include "cli/commands/misc/sleep.hpp"
#include "core/migrate/migrate.hpp"
#include "core/migrate/schema.hpp"
#include "core/store/busy.hpp"
#include "core/store/file_header.hpp"
#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/unique_fd.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

namespace fs = std::filesystem;

fs::path log_of(const fs::path& db) { return fs::path(db.string() + "-wal"); }

Error not_a_store(const fs::path& source, std::string_view why) {
  return Error(ErrorCode::kInvalidArgument,
               fmt::format("not a tarnwick store: {} ({})", source.string(), why));
}

constexpr std::string_view kNotADatabase = "it is not an SQLite database";

// What the first bytes of a database file say about its length: the page size and, when the
// header's own count is current (its "valid-for" number equals the change counter), the count.
struct DbHeader {
  int64_t page_size = 0;
  std::optional<int64_t> pages;
};

struct SourceFile {
  int64_t size = 0;
  mode_t mode = 0;
  std::string head;  // its header, or all of it when shorter
};

uint32_t big_endian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

Error io_error(std::string_view what, const fs::path& p, int err) {
  return Error(ErrorCode::kIo, fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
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

Result<DbHeader> parse_header(const fs::path& source, const SourceFile& file) {
  const std::string_view head = file.head;
  if (!store::starts_as_database(head)) return not_a_store(source, kNotADatabase);
  if (head.size() < store::kDbHeaderBytes) {
    return not_a_store(source, fmt::format("cut short: {} bytes, less than its {}-byte header",
                                           file.size, store::kDbHeaderBytes));
  }
  DbHeader header;
  header.page_size = store::header_page_size(head);
  const bool power_of_two = (header.page_size & (header.page_size - 1)) == 0;
  if (header.page_size < 512 || !power_of_two) {
    return not_a_store(
        source, fmt::format("damaged: its header gives a page size of {}", header.page_size));
  }
  const uint32_t pages = big_endian(head, 28, 4);
  if (pages > 0 && big_endian(head, 92, 4) == big_endian(head, 24, 4)) header.pages = pages;
  return header;
}

// Whether committed pages may live in the write-ahead log beside `db` rather than in it.
bool has_log(const fs::path& db) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(log_of(db), ec);
  return !ec && size > static_cast<uintmax_t>(store::kLogHeaderBytes);
}

Status whole_length(const fs::path& source, int64_t size, int64_t pages, int64_t page_size) {
  const int64_t expected = pages * page_size;
  if (size >= expected) return ok_status();
  return not_a_store(source, fmt::format("cut short: {} bytes of {}", size, expected));
}

// The length is checked from the header: SQLite reads a page past the end of the file as zeros,
// so a copy missing its last bytes can still pass every check that reads it. A file longer than
// its count is whole, as SQLite reads only the counted pages (a checkpoint that could not shrink
// the file leaves it so). With a log beside the file, pages may rightly live in the log alone and
// the file be shorter than the store, so there the file need only hold whole pages (a checkpoint
// writes no other), and a page that is in neither reads as zeros and fails the integrity check.
Result<DbHeader> check_shape(const fs::path& source, const SourceFile& file, bool logged) {
  if (file.size == 0) return not_a_store(source, "the file is empty");
  TW_ASSIGN_OR_RETURN(const DbHeader header, parse_header(source, file));
  if (logged && file.size % header.page_size != 0) {
    return not_a_store(
        source, fmt::format("cut short: {} bytes, not a whole number of {}-byte pages", file.size,
                            header.page_size));
  }
  if (header.pages && !logged) {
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
Error refusal(const fs::path& source, Error error) {
  const std::string& text = error.message();
  if (text == sqlite3_errstr(SQLITE_NOTADB)) return not_a_store(source, kNotADatabase);
  if (text == sqlite3_errstr(SQLITE_CORRUPT)) {
    return not_a_store(source, fmt::format("damaged: {}", text));
  }
  return std::move(error).wrap(fmt::format("cannot check {}", source.string()));
}

// What only SQLite can tell about the database file `db`: the schema, and every table and index
// read whole and compared with each other (a quick check compares no index with its table, so a
// copy whose last bytes are gone passes it). Where the header gave no current page count and no
// log lies beside the file, the length is checked here against the count SQLite works from.
// Errors name `source`.
Status check_contents(const fs::path& db, const fs::path& source, int64_t size,
                      const DbHeader& header, bool logged) {
  TW_ASSIGN_OR_RETURN(
      store::Db opened,
      store::Db::open(store::absolute_file_name(db), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  store::set_busy_wait(opened.get(), store::kBusyTimeoutMs);
  store::Connection conn(std::move(opened));
  if (!header.pages && !logged) {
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
    if (!present) return not_a_store(source, fmt::format("it has no {} table", table));
  }
  TW_ASSIGN_OR_RETURN(auto check, conn.prepare_uncached("PRAGMA integrity_check(1)"));
  TW_ASSIGN_OR_RETURN(bool row, check.step());
  std::string verdict = "no answer";
  if (row) {
    TW_ASSIGN_OR_RETURN(verdict, check.get_text(0));
  }
  if (verdict != "ok") {
    return not_a_store(source, fmt::format("damaged: {}", first_finding(verdict)));
  }
  return ok_status();
}

// Copies what the file open as `from` holds, to its end at the time of reading, into the new file
// `to`. A failed read names `shown`, the file read; a failed write names `source`.
Status copy_whole(int from, const fs::path& to, mode_t mode, const fs::path& shown,
                  const fs::path& source) {
  const util::UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return io_error("cannot copy", source, errno);
  std::vector<char> buffer(size_t{1} << 20);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error("cannot read", shown, errno);
    if (n == 0) return ok_status();
    at += n;
    for (ssize_t put = 0; put < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + put, static_cast<size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return io_error("cannot copy", source, errno);
      put += w;
    }
  }
}

}  // namespace

SourceCopy::SourceCopy(util::TempDir dir) : dir_(std::move(dir)), db_(dir_.path() / "source.db") {}

Result<SourceCopy> copy_source(const fs::path& source, const fs::path& target) {
  TW_ASSIGN_OR_RETURN(const util::UniqueFd fd, open_for_reading(source));
  TW_ASSIGN_OR_RETURN(const SourceFile file, read_head(fd.get(), source));
  // The log is read as it lies beside the file; anything but a regular file there is no log.
  const fs::path log = log_of(source);
  util::UniqueFd log_fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (log_fd.get() < 0 && errno != ENOENT) return io_error("cannot open", log, errno);
  struct stat log_st {};
  if (log_fd.get() >= 0 && (::fstat(log_fd.get(), &log_st) != 0 || !S_ISREG(log_st.st_mode))) {
    log_fd.reset();
  }
  const bool logged = log_fd.get() >= 0 && log_st.st_size > store::kLogHeaderBytes;
  TW_TRY(check_shape(source, file, logged));

  // Beside the target rather than the source, which may be read-only; the folder the target
  // goes into has room for it and its backup anyway.
  Result<util::TempDir> dir =
      util::TempDir::create(target.parent_path(), fmt::format("{}.restore", db_stem(target)));
  if (!dir.ok()) {
    std::error_code ec;
    const bool replacing = fs::exists(fs::symlink_status(target, ec));
    return Error(dir.error().code(), dir.error().chain().back())
        .wrap(replacing
                  ? fmt::format("cannot replace {} with {}", target.string(), source.string())
                  : fmt::format("cannot create {} from {}", target.string(), source.string()));
  }
  SourceCopy copy(std::move(dir).value());
  TW_TRY(copy_whole(fd.get(), copy.db(), file.mode, source, source));
  if (log_fd.get() >= 0)
    TW_TRY(copy_whole(log_fd.get(), log_of(copy.db()), file.mode, log, source));
  return copy;
}

Status check_restorable(const SourceCopy& copy, const fs::path& source) {
  TW_ASSIGN_OR_RETURN(const util::UniqueFd fd, open_for_reading(copy.db()));
  TW_ASSIGN_OR_RETURN(const SourceFile file, read_head(fd.get(), source));
  const bool logged = has_log(copy.db());
  TW_ASSIGN_OR_RETURN(const DbHeader header, check_shape(source, file, logged));
  Status checked = check_contents(copy.db(), source, file.size, header, logged);
  if (checked.ok()) return checked;
  switch (checked.error().code()) {
    case ErrorCode::kDatabase:
    case ErrorCode::kBusy:
    case ErrorCode::kIo:
      return refusal(source, std::move(checked).error());
    default:
      return checked;
  }
}

}  // namespace tarnwick::cli::commands::misc
