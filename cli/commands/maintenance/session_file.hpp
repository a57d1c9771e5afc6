// The distill session file, {"date": "YYYY-MM-DD", "turns": [[speaker, message], ...]}: its
// reader and the listing of a folder of such files. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/distill/extract_items.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::maintenance {

// One file becomes one chat request, so a larger file is refused before it is read.
inline constexpr uint64_t kMaxSessionFileBytes = 64ull * 1024 * 1024;

struct DistillSession {
  std::string date;                  // as written; not checked as a date here
  std::vector<::tarnwick::distill::Turn> turns;  // the well-formed turns in file order
};

// Reads and parses one session file. Errors: the system's message (a folder included), "session
// file too large: {} bytes (limit 67108864)", "stream did not contain valid UTF-8", the JSON
// parser's message, "missing 'date'", "missing 'turns' array". Malformed turns are skipped and
// counted in one "⚠️ {path}: skipped {n} malformed turn(s)" line on `err`.
[[nodiscard]] Result<DistillSession> read_session_file(const std::filesystem::path& path,
                                                       std::ostream& err);

// Every entry of `dir` whose name has the extension exactly "json" (a sub-folder too), in
// ascending path order. Fails with the system's message when the folder or an entry cannot be
// read.
[[nodiscard]] Result<std::vector<std::filesystem::path>> list_session_files(
    const std::filesystem::path& dir);

}  // namespace tarnwick::cli::commands::maintenance
