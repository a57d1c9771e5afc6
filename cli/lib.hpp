// How commands and servers find, prepare and open their database. Stateless; safe from any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli {

// TARNWICK_DB when set and valid UTF-8, unchanged (empty included, no "~" expansion); else
// <home>/.local/share/tarnwick/causal.db. Creates nothing.
std::string db_path();

// Creates the folder that will hold the database file, with missing ancestors (0777 before the
// umask). A path without a parent needs nothing. Fails with the folder and the operating
// system's error text ("{folder}: Not a directory").
[[nodiscard]] Status prepare_db_dir(const std::string& path);

// A ready store for the database file at `path`: pool, schema brought up to date, distilled-id
// sequence seeded. Creates no folder; the first failing step's error is returned unchanged.
[[nodiscard]] Result<store::CausalStore> open_store(const std::string& path);

// `s` without leading and trailing ASCII whitespace (space, \t, \n, \r, \f, \v), as settings
// and header values are read.
std::string_view trim_ascii(std::string_view s);

struct DbOptions {
  std::string path;
  bool dry_run = false;
};

// Reads "--db <PATH>" (the last one wins) and "--dry-run"; anything else is an unknown flag.
// Errors: "--db requires a path\n<usage>", "unknown flag: <arg>\n<usage>".
[[nodiscard]] Result<DbOptions> parse_db_options(const std::vector<std::string>& args,
                                                 std::string_view usage);

}  // namespace tarnwick::cli
