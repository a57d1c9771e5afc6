// The tenant tokens source (one JSON file or a folder of them, each an object from token entry to
// tenant id) held in memory, re-checked on every /mcp request, and the token lookup. A
// TokenRegistry is shared by reference; one mutex guards its times and maps. Its lock is never
// held together with the tenant pool's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"

namespace tarnwick::cli::tenant {

// Entry name ("sha256:<64 lower-case hex digits>" or the token itself) -> tenant id.
using TokenMap = std::map<std::string, std::string, std::less<>>;

struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

class TokenRegistry {
 public:
  explicit TokenRegistry(std::string source) : source_(std::move(source)) {}
  TokenRegistry(const TokenRegistry&) = delete;
  TokenRegistry& operator=(const TokenRegistry&) = delete;

  const std::string& source() const { return source_; }
  // Entries over all files (not distinct tokens), under the lock.
  size_t entry_count() const;

  mutable std::mutex mu;
  std::map<std::string, std::optional<FileTime>> times;  // guarded by mu
  std::map<std::string, TokenMap> maps;                  // guarded by mu; last good map per file

 private:
  const std::string source_;
};

// The source's files: a folder's entries whose name ends in ".json" (not the name ".json"
// itself), sorted; a folder that cannot be opened gives none; anything else is listed alone.
std::vector<std::string> token_source_files(const std::string& source);

// The usable entries (name and id not blank) of one tokens file. Errors name the fault and its
// line and column, never the bytes read.
[[nodiscard]] Result<TokenMap> load_tokens_file(const std::string& path);

// The modification time of `path` (links followed), when it can be read.
std::optional<FileTime> file_time(const std::string& path);

// Builds the registry at start-up; writes a warning line on `err` when no file could be read
// or no usable entry was found. Never fails.
std::shared_ptr<TokenRegistry> load_token_source(const std::string& source, std::ostream& err);

// Brings the registry up to date with the source: nothing is read unless a file's time changed
// or a file left the listing. A file that left the listing, or whose metadata can no longer be
// read, loses its tokens; one that fails to parse keeps its last good map (and a warning event).
void refresh_tokens(TokenRegistry& registry);

// SHA-256 of the token as 64 lower-case hex digits.
std::string token_digest(std::string_view token);

// The first entry of `map` matching the token (raw entry) or its digest ("sha256:" entry).
std::optional<std::string> find_token(const TokenMap& map, std::string_view token,
                                      std::string_view digest);

// The tenant id of the first matching entry over all files.
std::optional<std::string> resolve_tenant(const TokenRegistry& registry, std::string_view token);

}  // namespace tarnwick::cli::tenant
