// The `commit` and `checkout` commands over the snapshot state folder, and the two small text
// rules the history listing and the session hook share. Run on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/commands/command.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::git {

// `commit -m <msg> [-m ...] [--db P]`: snapshots the whole store as a new commit on the branch
// head. A snapshot equal to the head is "nothing to commit"; one equal to an older commit is
// refused (the history stays linear).
CommandResult commit(const Args& args, std::ostream& out, std::ostream& err);

// `checkout <hash|prefix|HEAD|HEAD~N> [--db P]`: rebuilds the store from a commit. The old store
// is backed up first and replaced only once the new one is complete; any earlier failure leaves
// database, log and branch as they were. Refused while another process has the store open.
CommandResult checkout(const Args& args, std::ostream& out, std::ostream& err);

// "session {}: {} new lesson(s) ({} decisions, {} events)", cut to 256 characters.
std::string session_commit_message(std::string_view label, uint64_t decisions, uint64_t events,
                                   uint64_t lessons);

// "%Y-%m-%d %H:%M" in UTC, or the plain number when the time is outside the calendar.
std::string format_commit_time(int64_t secs);

}  // namespace tarnwick::cli::commands::git
