/*
 * Finds, prepares and opens the database file, and reads the --db and --dry-run flags that
 * commands share. The functions hold no state. The path comes from parse_db_options, which falls
 * back to db_path. Because open_store creates no folder, prepare_db_dir has to run before it
 * whenever the folder may not exist yet.
 */
#include "cli/lib.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/config/config.hpp"

namespace tarnwick::cli {

std::string db_path() {
  if (auto db = config::env_text("TARNWICK_DB")) return *db;
  return (config::home_folder() / ".local/share/tarnwick/causal.db").string();
}

Status prepare_db_dir(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name such as "causal.db" has an empty parent_path, so there is nothing to create.
  if (parent.empty()) return ok_status();
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, and a folder that
  // already exists is not an error.
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error(ErrorCode::kIo, fmt::format("{}: {}", parent.string(), ec.message()));
  return ok_status();
}

Result<store::CausalStore> open_store(const std::string& path) { return store::open_file(path); }

Result<DbOptions> parse_db_options(const std::vector<std::string>& args, std::string_view usage) {
  DbOptions opts;
  bool have_path = false;
  // Flags are matched exactly, so a form like "--db=x" is treated as an unknown flag.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--db") {
      if (i + 1 >= args.size()) {
        return Error(ErrorCode::kInvalidArgument, fmt::format("--db requires a path\n{}", usage));
      }
      // The pre-increment consumes the value so the loop does not read it as a flag; a later --db
      // overwrites this one.
      opts.path = args[++i];
      have_path = true;
    } else if (a == "--dry-run") {
      opts.dry_run = true;
    } else {
      return Error(ErrorCode::kInvalidArgument, fmt::format("unknown flag: {}\n{}", a, usage));
    }
  }
  // db_path is consulted only when no --db was given, so TARNWICK_DB and the home default apply
  // only then.
  if (!have_path) opts.path = db_path();
  return opts;
}

std::string_view trim_ascii(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tarnwick::cli
