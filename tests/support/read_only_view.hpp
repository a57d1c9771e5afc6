// A folder seen read-only at another place for one scope: a bind mount remounted read-only, as a
// file system snapshot or a read-only backup volume is. Mounting needs CAP_SYS_ADMIN: where this
// process lacks it, mounted() is false and the test skips.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tarnwick::testing {

class ReadOnlyView {
 public:
  ReadOnlyView(const std::filesystem::path& from, const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at_);
    if (::mount(from.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    bound_ = true;
    if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    // Even root may not write there now.
    if (::access(at_.c_str(), W_OK) == 0 || errno != EROFS) {
      why_ = "the view is not read-only";
      return;
    }
    mounted_ = true;
  }
  ~ReadOnlyView() {
    if (bound_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_; }

 private:
  std::filesystem::path at_;
  bool bound_ = false;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace tarnwick::testing
