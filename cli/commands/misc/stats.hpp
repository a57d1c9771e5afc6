// The `stats` command: a one-screen overview of a store (file size, schema version, the size of
// every memory layer, relations, scopes, top task tags, newest memory, forks, predictions). It
// only reads. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands/command.hpp"
#include "core/store/sqlite.hpp"

namespace tarnwick::cli::commands::misc {

using LabelCount = std::pair<std::string, int64_t>;

// Column 0 of the first row of a parameterless statement (prepared through the connection's
// cache) as a 64-bit integer; no row, NULL or a non-integer value is an error.
[[nodiscard]] Result<int64_t> query_i64(store::Connection& conn, std::string_view sql);

// The next (label, count) pair of a two-column result, absent at the end; rows whose label is
// NULL are passed over. A row that cannot be read is the error.
[[nodiscard]] Result<std::optional<LabelCount>> next_label_count_row(store::Statement& rows);
// Every pair of a statement in row order, or the first row error.
[[nodiscard]] Result<std::vector<LabelCount>> collect_label_counts(store::Statement& rows);
// "label (count)" per pair, in order.
std::vector<std::string> format_label_counts(const std::vector<LabelCount>& pairs);

struct UtcTime {
  int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The UTC date and time of unix seconds; none outside the years -262143..262142.
std::optional<UtcTime> utc_from_epoch_secs(int64_t secs);
// "%Y-%m-%d %H:%M:%S UTC"; a year outside 0..9999 carries its sign.
std::string format_utc_time(const UtcTime& t);

// "1023 B", "1.5 KiB", … never beyond GiB.
std::string format_size(uint64_t bytes);

// `args` follow the command word: "--db <PATH>" only. The overview goes to `out`.
CommandResult stats(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc
