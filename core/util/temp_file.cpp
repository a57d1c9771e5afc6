#include "core/util/temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <system_error>

#include "core/util/interrupts_held.hpp"

namespace tarnwick::util {
namespace {

namespace fs = std::filesystem;

// Names tried before giving up; with a random part from the second on, more than one or two are
// taken only where something keeps making them.
constexpr int kMaxNames = 64;

// The files SQLite keeps beside a database.
constexpr const char* kDatabaseCompanions[] = {"-journal", "-wal", "-shm"};

uint64_t random_part() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof r)) return r;
  // No entropy yet (early boot): the clock still tells two runs of one pid apart.
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

std::atomic<uint64_t> g_counter{0};

// Tries "<stem>-<pid>-<n>", then names with a random part, until `make` (which returns 0 or an
// errno) creates one; a name that is taken (EEXIST) is passed over. `make` is handed the name
// joined to `dir`, which is also what is returned and what errors name.
template <typename Make>
Result<fs::path> first_free_name(const fs::path& dir, std::string_view stem, Make make) {
  const long pid = static_cast<long>(::getpid());
  for (int attempt = 0;; ++attempt) {
    const uint64_t n = g_counter.fetch_add(1, std::memory_order_relaxed);
    const std::string name = attempt == 0
                                 ? fmt::format("{}-{}-{}", stem, pid, n)
                                 : fmt::format("{}-{}-{}-{:016x}", stem, pid, n, random_part());
    fs::path path = dir.empty() ? fs::path(name) : dir / name;
    const int err = make(path);
    if (err == 0) return path;
    if (err == EINTR || (err == EEXIST && attempt + 1 < kMaxNames)) continue;
    return Error(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, std::strerror(err))
        .wrap(fmt::format("cannot create {}", path.string()));
  }
}

}  // namespace

Result<TempFile> create_temp_file_at(int dir, const fs::path& shown, std::string_view prefix,
                                     mode_t mode) {
  const InterruptsHeld held;  // until it is registered
  int fd = -1;
  TW_ASSIGN_OR_RETURN(fs::path path,
                      first_free_name(shown, fmt::format("{}.tmp", prefix), [&](const fs::path& p) {
                        fd = ::openat(dir, p.filename().c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
                        return fd >= 0 ? 0 : errno;
                      }));
  RemoveOnInterrupt on_signal(dir, path.filename().native(), Leftover::kFile);
  return TempFile{fd, std::move(path), std::move(on_signal)};
}

Result<TempFile> create_temp_file(const fs::path& dir, std::string_view prefix, mode_t mode) {
  const InterruptsHeld held;  // until it is registered
  int fd = -1;
  TW_ASSIGN_OR_RETURN(fs::path path,
                      first_free_name(dir, fmt::format("{}.tmp", prefix), [&](const fs::path& p) {
                        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    mode);
                        return fd >= 0 ? 0 : errno;
                      }));
  RemoveOnInterrupt on_signal(path, Leftover::kFile);
  return TempFile{fd, std::move(path), std::move(on_signal)};
}

void remove_database_files(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  for (const char* suffix : kDatabaseCompanions) fs::remove(fs::path(p.string() + suffix), ec);
}

Result<TempDatabase> create_temp_database(const fs::path& dir, std::string_view prefix,
                                          mode_t mode) {
  const InterruptsHeld held;  // until it is registered
  int fd = -1;
  TW_ASSIGN_OR_RETURN(
      fs::path path,
      first_free_name(dir, fmt::format("{}.tmp", prefix), [&](const fs::path& p) {
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return errno;
        for (const char* suffix : kDatabaseCompanions) {
          struct stat st {};
          const std::string companion = p.string() + suffix;
          if (::lstat(companion.c_str(), &st) == 0 || errno != ENOENT) {
            ::close(fd);
            ::unlink(p.c_str());
            return EEXIST;
          }
        }
        return 0;
      }));
  ::close(fd);
  RemoveOnInterrupt on_signal(path, Leftover::kDatabase);
  return TempDatabase{std::move(path), std::move(on_signal)};
}

Result<fs::path> temp_folder() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    struct stat st {};
    const int err = ::stat(value, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err == 0) return fs::path(value);
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("{} names no folder: {} ({}); point {} at a folder that exists, or "
                             "unset it to use /tmp",
                             name, value, std::strerror(err), name));
  }
  return fs::path("/tmp");
}

Result<fs::path> create_temp_dir(const fs::path& dir, std::string_view prefix) {
  return first_free_name(dir, prefix, [](const fs::path& p) {
    return ::mkdir(p.c_str(), 0700) == 0 ? 0 : errno;
  });
}

Result<TempDir> TempDir::create(const fs::path& dir, std::string_view prefix) {
  const InterruptsHeld held;  // until it is registered
  TW_ASSIGN_OR_RETURN(fs::path path, create_temp_dir(dir, prefix));
  RemoveOnInterrupt on_signal(path, Leftover::kFolder);
  return TempDir(std::move(path), std::move(on_signal));
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The folder is ours (made by mkdir, 0700), so all it holds is too; links in it are removed,
  // never followed.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace tarnwick::util
