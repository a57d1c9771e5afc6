#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Whether the rule the kernel keeps for links in shared folders (protected_symlinks) lets this
// process follow `link`, whose own stat is `link_st`, out of the link-free folder `dir`: always
// outside a sticky world-writable folder, else only a link of ours or of the folder's owner.
// Checked here because the program follows links itself, where the kernel's own check (when it
// is on at all) never applies.
Result<bool> may_follow(const fs::path& dir, const struct stat& link_st) {
  struct stat dir_st {};
  if (::stat(dir.c_str(), &dir_st) != 0) return os_error(errno);
  const bool shared = (dir_st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return !shared || link_st.st_uid == ::geteuid() || link_st.st_uid == dir_st.st_uid;
}

// What the link `link` holds.
Result<fs::path> read_link(const fs::path& link) {
  std::string to(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(link.c_str(), to.data(), to.size());
    if (n < 0) return os_error(errno);
    if (static_cast<size_t>(n) < to.size()) {
      to.resize(static_cast<size_t>(n));
      return fs::path(to);
    }
    to.resize(to.size() * 2);
  }
}

// The file that writing to `target` reaches: `target` itself when no link is on its way, else
// the absolute path with every link resolved, each one only where may_follow allows it; nothing
// when the links lead to no file.
Result<std::optional<fs::path>> resolve_links(const fs::path& target) {
  constexpr int kMaxLinks = 40;  // as the kernel's ELOOP
  std::error_code ec;
  fs::path resolved = target.is_absolute() ? target.root_path() : fs::current_path(ec);
  if (ec) return Error(ErrorCode::kIo, ec.message());
  const fs::path relative = target.relative_path();
  std::vector<fs::path> pending(relative.begin(), relative.end());
  std::reverse(pending.begin(), pending.end());
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    const fs::path next = resolved / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Nothing there: the writer creates it, or fails on the folder that is missing.
      if (links == 0) return std::optional<fs::path>(target);
      if (errno == ENOENT) return std::optional<fs::path>();
      return os_error(errno);
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = next;
      continue;
    }
    if (++links > kMaxLinks) return os_error(ELOOP);
    TW_ASSIGN_OR_RETURN(const bool allowed, may_follow(resolved, st));
    if (!allowed) {
      Error refused(ErrorCode::kIo,
                    "symbolic link of another user in a sticky folder, not followed");
      if (next == fs::absolute(target, ec).lexically_normal()) return refused;
      return std::move(refused).wrap(next.string());
    }
    TW_ASSIGN_OR_RETURN(const fs::path link_to, read_link(next));
    if (link_to.is_absolute()) resolved = link_to.root_path();
    const fs::path rest = link_to.relative_path();
    std::vector<fs::path> parts(rest.begin(), rest.end());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  }
  return std::optional<fs::path>(links == 0 ? target : resolved);
}

// Regular files (and new ones) are replaced by a renamed temp file in the same folder, so a
// failed write leaves the old file whole; FIFOs and devices are written as they are. A link is
// followed only where the rule for shared folders allows it, and a file that is replaced keeps
// at most the permissions it had.
Status write_export_file(const std::string& target, const std::vector<std::string_view>& pieces,
                         bool owner_only) {
  const auto write_pieces = [&](int fd) -> Status {
    for (std::string_view piece : pieces) TW_TRY(write_all(fd, piece));
    return ok_status();
  };
  TW_ASSIGN_OR_RETURN(const std::optional<fs::path> reached, resolve_links(target));
  struct stat st {};
  // Opened by name as before once its links passed the check: a device reached through
  // /proc/self/fd (as /dev/stdout is) has no path that could be followed by hand.
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    Status s = write_pieces(fd);
    ::close(fd);
    return s;
  }
  if (!reached) return os_error(ENOENT);  // a link to nothing
  const fs::path& path = *reached;
  mode_t mode = owner_only ? 0600 : 0666;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode &= st.st_mode & 0777;
  TW_ASSIGN_OR_RETURN(
      util::TempFile created,
      util::create_temp_file(path.parent_path(), "." + path.filename().string(), mode));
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
