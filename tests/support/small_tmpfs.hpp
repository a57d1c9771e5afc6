// A small tmpfs mounted on a folder for one scope, for tests of what a full disk does. Mounting
// needs CAP_SYS_ADMIN: where this process lacks it, mounted() is false and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tarnwick::testing {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& at, size_t bytes) : at_(at) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_; }

  // Fills the file system with the file "filler" until a write fails, then gives `leave` bytes
  // (rounded down to whole pages) back. Returns false when the filler could not be made.
  bool fill(size_t leave) const {
    const std::filesystem::path filler = at_ / "filler";
    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string block(1 << 16, 'f');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    const off_t kept = size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0;
    const bool ok = ::ftruncate(fd, kept) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace tarnwick::testing
