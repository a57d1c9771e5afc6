/*
 * Runs the `export` command: it parses the arguments, finds the output file and refuses it if it
 * is one of the store's own files, then opens the store and reads it into export lines. Only after
 * the store handle is released are the lines written to the target. A short summary follows,
 * printed to standard error when the export itself goes to standard output. The target has to be
 * found before the store is opened, and the streams flushed before writing.
 */
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/io/export.hpp"
#include "cli/commands/io/export_target.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/store/pool.hpp"

namespace tarnwick::cli::commands::io {
namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick export <file.jsonl> [--db <PATH>] [--task-tag X] [--min-confidence 0.5] "
    "[--since <unix_ts>] [--include-invalidated] [--no-redact]\n"
    "  Text is best-effort redacted (sk-\u2026, Bearer, password=\u2026, private-key headers) "
    "unless --no-redact.";

// Every argument mistake returns kInvalidArgument with the usage text after the message.
Error usage_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, fmt::format("{}\n{}", message, kUsage));
}

}  // namespace

CommandResult export_command(const Args& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> db;
  std::optional<std::string> file;
  ExportOptions options;
  // A flag that takes a value consumes the next argument, and a repeated flag keeps its last
  // value. The first bare argument is the file, so `export a.jsonl b` fails with "unexpected extra
  // argument: b".
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Checked before `++i`, so a value flag that is the last argument is a usage error and is
    // never read past the end.
    const bool has_value = i + 1 < args.size();
    if (a == "--db") {
      if (!has_value) return usage_error("--db requires a path");
      db = args[++i];
    } else if (a == "--task-tag") {
      if (!has_value) return usage_error("--task-tag requires a value");
      options.task_tag = args[++i];
    } else if (a == "--min-confidence") {
      if (!has_value) return usage_error("--min-confidence requires a number");
      const std::string& v = args[++i];
      auto f = options::parse_f64(v);
      if (!f) {
        return Error(ErrorCode::kInvalidArgument,
                     fmt::format("--min-confidence must be a float, got: {}", v));
      }
      options.min_confidence = *f;
    } else if (a == "--since") {
      if (!has_value) return usage_error("--since requires a unix timestamp");
      const std::string& v = args[++i];
      auto n = options::parse_i64(v);
      if (!n) {
        return Error(ErrorCode::kInvalidArgument,
                     fmt::format("--since must be an integer, got: {}", v));
      }
      options.since = *n;
    } else if (a == "--include-invalidated") {
      options.include_invalidated = true;
    } else if (a == "--no-redact") {
      options.redact = false;
    } else if (options::looks_like_flag(a)) {
      return usage_error(fmt::format("unknown flag: {}", a));
    } else if (file) {
      return usage_error(fmt::format("unexpected extra argument: {}", a));
    } else {
      file = a;
    }
  }
  // With no file, the command prints only the usage and returns 1 rather than an error.
  if (!file) {
    err << kUsage << "\n";
    err.flush();
    return 1;
  }
  const std::string path = db ? *db : cli::db_path();
  // Where the file goes is found, and checked against the store, before the store is opened: an
  // open may create the store and its companions, and then they would be there to be taken over.
  Result<ExportTarget> target = find_export_target(*file);
  if (!target.ok()) return std::move(target).error().wrap(*file);
  // An empty store path skips the comparison with the store's files.
  if (!path.empty()) {
    TW_ASSIGN_OR_RETURN(const std::string store_file, store::file_full_path(path));
    if (Status apart = refuse_store_files(*target, store_file); !apart.ok()) {
      return std::move(apart).error().wrap(*file);
    }
  }
  ExportSummary summary;
  {
    TW_ASSIGN_OR_RETURN(auto store, cli::open_store(path));
    TW_ASSIGN_OR_RETURN(summary, export_jsonl(store, options));
  }
  // What the command printed before stays ahead of an export to its own standard output.
  out.flush();
  err.flush();
  // The pieces point into summary.lines, which outlives the write. Without redaction the new file
  // is owner-only.
  if (Status written = write_export_target(*target, summary.lines.pieces(), !options.redact);
      !written.ok()) {
    return std::move(written).error().wrap(*file);
  }
  // Keeps the summary out of the exported data when both reach the same open file.
  std::ostream& said = reaches_standard_output(*target) ? err : out;
  said << "=== Export complete ===\n"
       << "DB:   " << path << "\n"
       << "File: " << *file << "\n"
       << "  chunks:      " << summary.chunks << "\n"
       << "  edges:       " << summary.edges << "\n"
       << "  meta edges:  " << summary.meta_edges << "\n"
       << "  redacted:    " << summary.redacted << (options.redact ? "" : " (redaction disabled)")
       << "\n";
  return 0;
}

}  // namespace tarnwick::cli::commands::io
