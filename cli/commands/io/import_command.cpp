/*
 * Runs the `import` command: parses its flags, reads the named file whole, refuses it unless it is
 * valid UTF-8, then opens the store at --db or the default path and hands the text to
 * import_jsonl, printing the counts it returns. Argument and UTF-8 failures come back as Error
 * values; only a missing file argument prints the usage itself and returns 1.
 */
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/git/files.hpp"
#include "cli/commands/io/import.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::io {
namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick import <file.jsonl> [--db <PATH>] [--dry-run] [--task-tag Y] [--align]\n"
    "--task-tag Y tags all imported edges (e.g. the source agent's name).\n"
    "--align      propagate state (valid_to/confidence) onto existing edges\n"
    "instead of skipping them (used by `pull` for snapshots).";

Error usage_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, fmt::format("{}\n{}", message, kUsage));
}

// Returns false at the first malformed sequence; an empty string is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are valid as they are; eight bytes a step.
    if (i + 8 <= s.size()) {
      uint64_t word = 0;
      // memcpy reads the eight bytes without needing an aligned load, and the mask tests every
      // byte's high bit at once.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t at = i;
    if (unicode::decode_next(s, i) == unicode::kReplacement) {
      // U+FFFD itself is three bytes EF BF BD; a malformed sequence advances by one byte.
      if (i - at != 3 || s.substr(at, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

}  // namespace

CommandResult import_command(const Args& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> db;
  std::optional<std::string> file;
  std::optional<std::string> task_tag;
  bool dry_run = false;
  bool align = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // has_value lets a value flag at the end of the list fail with a usage error instead of
    // reading past args.
    const bool has_value = i + 1 < args.size();
    if (a == "--db") {
      if (!has_value) return usage_error("--db requires a path");
      db = args[++i];
    } else if (a == "--task-tag") {
      if (!has_value) return usage_error("--task-tag requires a value");
      task_tag = args[++i];
    } else if (a == "--dry-run") {
      dry_run = true;
    } else if (a == "--align") {
      align = true;
    } else if (options::looks_like_flag(a)) {
      return usage_error(fmt::format("unknown flag: {}", a));
    } else if (file) {
      return usage_error(fmt::format("unexpected extra argument: {}", a));
    } else {
      file = a;
    }
  }
  if (!file) {
    err << kUsage << "\n";
    err.flush();
    return 1;
  }
  // The file is read and checked before prepare_db_dir or open_store runs, so a bad file stops the
  // command before the database is touched.
  Result<std::string> read = git::read_file(*file);
  if (!read.ok()) return std::move(read).error().wrap(*file);
  std::string text = std::move(read).value();
  if (!valid_utf8(text)) {
    return Error(ErrorCode::kParse, "stream did not contain valid UTF-8").wrap(*file);
  }
  const std::string path = db ? *db : cli::db_path();
  TW_TRY(cli::prepare_db_dir(path));
  ImportStats stats;
  {
    TW_ASSIGN_OR_RETURN(auto store, cli::open_store(path));
    TW_ASSIGN_OR_RETURN(stats, import_jsonl(store, text, task_tag, dry_run, align));
  }
  out << "=== Import complete" << (dry_run ? " (DRY RUN)" : "") << " ===\n"
      << "  imported:          " << stats.imported << "\n";
  // The aligned count is printed only when nonzero.
  if (stats.aligned != 0) out << "  aligned:           " << stats.aligned << "\n";
  out << "  skipped_duplicate: " << stats.skipped_duplicate << "\n"
      << "  skipped_invalid:   " << stats.skipped_invalid << "\n";
  return 0;
}

}  // namespace tarnwick::cli::commands::io
