#include "core/store/open_leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "core/store/file_header.hpp"

namespace tarnwick::store {

namespace {

// Whether anything, a dangling symbolic link included, is at `path`.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The size of the regular file at `path`, or -1 when there is none (a link is not followed).
int64_t regular_size(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// The page size a SQLite file's header gives, or 0 when the file does not start with one.
int64_t file_page_size(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char head[18];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n < 0) return 0;
  return header_page_size(std::string_view(head, static_cast<size_t>(n)));
}

}  // namespace

OpenLeftovers::OpenLeftovers(std::string db_file) : db_file_(std::move(db_file)) {
  db_existed_ = exists(db_file_);
  for (size_t i = 0; i < kCompanions.size(); ++i) {
    companion_existed_[i] = exists(db_file_ + kCompanions[i]);
  }
}

void OpenLeftovers::remove() const {
  if (db_existed_) return;
  const int64_t size = regular_size(db_file_);
  if (size < 0) return;
  // A single page holds the schema table alone, and a table would need a page of its own; so
  // such a file has no data, unless the log holds frames of it.
  const bool one_page = size > 0 && size == file_page_size(db_file_) &&
                        regular_size(db_file_ + "-wal") <= kLogHeaderBytes;
  if (size != 0 && !one_page) return;
  if (::unlink(db_file_.c_str()) != 0) return;
  for (size_t i = 0; i < kCompanions.size(); ++i) {
    if (!companion_existed_[i]) (void)::unlink((db_file_ + kCompanions[i]).c_str());
  }
}

}  // namespace tarnwick::store
