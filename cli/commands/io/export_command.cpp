#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/commands/io/export.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/util/temp_file.hpp"

namespace tarnwick::cli::commands::io {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "Usage: tarnwick export <file.jsonl> [--db <PATH>] [--task-tag X] [--min-confidence 0.5] "
    "[--since <unix_ts>] [--include-invalidated] [--no-redact]\n"
    "  Text is best-effort redacted (sk-\u2026, Bearer, password=\u2026, private-key headers) "
    "unless --no-redact.";

Error usage_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, fmt::format("{}\n{}", message, kUsage));
}

Error os_error(int errnum) { return Error(ErrorCode::kIo, std::strerror(errnum)); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

// Regular files (and new ones) are replaced by a renamed temp file in the same folder, so a
// failed write leaves the old file whole; FIFOs and devices are written as they are.
Status write_export_file(const std::string& target, const std::vector<std::string_view>& pieces,
                         bool owner_only) {
  const auto write_pieces = [&](int fd) -> Status {
    for (std::string_view piece : pieces) TW_TRY(write_all(fd, piece));
    return ok_status();
  };
  fs::path path(target);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    Status s = write_pieces(fd);
    ::close(fd);
    return s;
  }
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return Error(ErrorCode::kIo, ec.message());
    path = resolved;
  }
  TW_ASSIGN_OR_RETURN(util::TempFile created,
                      util::create_temp_file(path.parent_path(), "." + path.filename().string(),
                                             owner_only ? 0600 : 0666));
  const fs::path temp = std::move(created.path);
  const int fd = created.fd;
  Status s = write_pieces(fd);
  if (s.ok() && ::fsync(fd) != 0) s = os_error(errno);
  if (::close(fd) != 0 && s.ok()) s = os_error(errno);
  if (s.ok() && ::rename(temp.c_str(), path.c_str()) != 0) s = os_error(errno);
  if (!s.ok()) ::unlink(temp.c_str());
  return s;
}

}  // namespace

CommandResult export_command(const Args& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> db;
  std::optional<std::string> file;
  ExportOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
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
  if (!file) {
    err << kUsage << "\n";
    err.flush();
    return 1;
  }
  const std::string path = db ? *db : cli::db_path();
  ExportSummary summary;
  {
    TW_ASSIGN_OR_RETURN(auto store, cli::open_store(path));
    TW_ASSIGN_OR_RETURN(summary, export_jsonl(store, options));
  }
  if (Status written = write_export_file(*file, summary.lines.pieces(), !options.redact);
      !written.ok()) {
    return std::move(written).error().wrap(*file);
  }
  out << "=== Export complete ===\n"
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
