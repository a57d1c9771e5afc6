// Test helper: a private temp folder in which transcripts are written byte for byte.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::testing {

class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX inside tmpl's buffer and creates the directory, so tmpl
  // must be a writable string that outlives the call.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-session-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload keeps the destructor from throwing, even if the folder is already
  // gone.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Parent folders are created, so name may hold subpaths; binary and trunc write the bytes
  // exactly and replace any earlier file.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::testing
