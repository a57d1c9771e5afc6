#include "core/util/temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <string>

namespace tarnwick::util {
namespace {

// Names tried before giving up; with a random part from the second on, more than one or two are
// taken only where something keeps making them.
constexpr int kMaxNames = 64;

uint64_t random_part() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof r)) return r;
  // No entropy yet (early boot): the clock still tells two runs of one pid apart.
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

}  // namespace

Result<TempFile> create_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                  mode_t mode) {
  static std::atomic<uint64_t> counter{0};
  const long pid = static_cast<long>(::getpid());
  for (int attempt = 0;; ++attempt) {
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    const std::string name = attempt == 0
                                 ? fmt::format("{}.tmp-{}-{}", prefix, pid, n)
                                 : fmt::format("{}.tmp-{}-{}-{:016x}", prefix, pid, n,
                                               random_part());
    TempFile out;
    out.path = dir.empty() ? std::filesystem::path(name) : dir / name;
    out.fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out.fd >= 0) return out;
    const int err = errno;
    if (err == EINTR || (err == EEXIST && attempt + 1 < kMaxNames)) continue;
    return Error(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, std::strerror(err))
        .wrap(fmt::format("cannot create {}", out.path.string()));
  }
}

}  // namespace tarnwick::util
