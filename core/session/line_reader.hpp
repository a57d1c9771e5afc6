// Streams a JSON-lines transcript one line at a time: the file is never held in memory whole.
// Pure function of its file; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/util/result.hpp"

namespace tarnwick::session {

// Longer lines are skipped without being decoded.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// True when the line is empty or holds only Unicode white space.
bool is_blank_line(std::string_view line);

// Calls `on_line` with each line that is not blank, in file order: lines end at a line feed, a
// carriage return before it is dropped, and text after the last line feed is a line too.
// `on_line` returns false when the line did not decode; such lines and lines over
// `max_line_bytes` are counted and the count returned. Errors: the system's text for a file that
// cannot be opened or read, kInvalidUtf8 when any byte of the file is not UTF-8 (the callbacks
// made so far are then void).
[[nodiscard]] Result<uint64_t> read_lines(const std::filesystem::path& path,
                                          const std::function<bool(std::string_view)>& on_line,
                                          size_t max_line_bytes = kMaxLineBytes);

}  // namespace tarnwick::session
