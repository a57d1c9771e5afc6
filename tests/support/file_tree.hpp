// Test helper: files planted with given bytes, and a folder's whole tree as a map to compare
// before and after an operation. Links are shown as links, never followed.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace tarnwick::testing {

// Writes `bytes` to `file`, making its folders first.
inline void plant_file(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Every path below `folder` with its file's bytes ("-> <target>" for a link, "" for a folder).
inline std::map<std::string, std::string> file_tree(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    std::string bytes;
    if (e.is_symlink()) {
      bytes = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out[std::filesystem::relative(e.path(), folder).string()] = bytes;
  }
  return out;
}

}  // namespace tarnwick::testing
