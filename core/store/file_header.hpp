// What the first bytes of a database file, and the length of its write-ahead log, tell without
// opening either in SQLite. Pure functions of the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::store {

// The length of a database file's header, and its first bytes.
inline constexpr size_t kDbHeaderBytes = 100;
inline constexpr std::string_view kDbMagic{"SQLite format 3\0", 16};

// A log no longer than its own header holds no frames.
inline constexpr int64_t kLogHeaderBytes = 32;

// Whether `head`, a file's first bytes, begins a database file.
inline bool starts_as_database(std::string_view head) {
  return head.substr(0, kDbMagic.size()) == kDbMagic;
}

// The page size the header `head` gives (its field 1 stands for 65536), as it stands, valid or
// not; 0 where `head` does not begin a database file or ends before the field.
inline int64_t header_page_size(std::string_view head) {
  if (!starts_as_database(head) || head.size() < 18) return 0;
  const int64_t field =
      int64_t{static_cast<unsigned char>(head[16])} << 8 | static_cast<unsigned char>(head[17]);
  return field == 1 ? 65536 : field;
}

}  // namespace tarnwick::store
