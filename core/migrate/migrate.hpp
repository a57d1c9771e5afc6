// Brings a database of any earlier schema version to the current one, in place, in one
// transaction. Runs on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/migrate/schema.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::migrate {

// Foreign keys off, the upgrade, foreign keys on, then a foreign-key check whose findings are
// only reported on standard error (legacy data is kept as it is).
[[nodiscard]] Status run_migrations(store::Connection& conn);
// The version-driven upgrade; on failure the database is left exactly as it was.
[[nodiscard]] Status upgrade_schema(store::Connection& conn);

// The version of a database whose user_version is 0 or below, told by its columns.
[[nodiscard]] Result<int64_t> detect_version(store::Connection& conn);
[[nodiscard]] Result<int64_t> read_user_version(store::Connection& conn);
// "DB schema version {} is newer than supported {}".
Error newer_schema_error(int64_t version);

[[nodiscard]] Result<bool> table_exists(store::Connection& conn, std::string_view table);
// The table's column names; empty when the table does not exist.
[[nodiscard]] Result<std::set<std::string>> table_columns(store::Connection& conn,
                                                          std::string_view table);

// One row of "PRAGMA foreign_key_check" as "{table} rowid={rowid} → parent {parent}".
std::string describe_fk_violation(const store::Statement& row);

}  // namespace tarnwick::migrate
