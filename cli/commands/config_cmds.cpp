#include "cli/commands/config_cmds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "core/config/config.hpp"
#include "core/util/temp_file.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kConfigUsage =
    "tarnwick \u2014 config management\n"
    "USAGE:\n"
    "  tarnwick setconfig KEY=VALUE [KEY=VALUE...]   write config keys (empty VALUE deletes)\n"
    "  tarnwick getconfig                            list configured values (*_KEY / *_TOKEN "
    "masked)\n"
    "  tarnwick config-path                          print the config file path\n"
    "Config file: $TARNWICK_CONFIG or ~/.local/share/tarnwick/config.json\n"
    "Process env vars always override the file.";

constexpr size_t kMaxDepth = 128;
constexpr size_t kMaskedMinChars = 12;
constexpr size_t kShownChars = 4;

bool is_managed_key(std::string_view key) {
  for (std::string_view k : kConfigKeys) {
    if (k == key) return true;
  }
  return false;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The file's current members. A missing file is an empty object; a file that exists but cannot be
// read or parsed is an error, so that writing never drops members we could not see.
Result<json> read_current(const fs::path& path) {
  const auto read_error = [&](int e) {
    return Error(ErrorCode::kIo, fmt::format("read {}: {}", path.string(), errno_text(e)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return json::object();
    return read_error(errno);
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return read_error(e);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (unicode::trim(text).empty()) return json::object();  // nothing in it to keep
  const auto refuse = [&](std::string_view why) {
    return Error(ErrorCode::kParse,
                 fmt::format("parse {}: {}; the file was left unchanged", path.string(), why));
  };
  if (!config::is_valid_utf8(text)) return refuse("not valid UTF-8");
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return refuse("starts with a byte-order mark");
  json doc;
  try {
    doc = json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (static_cast<size_t>(depth) > kMaxDepth) throw std::runtime_error("nested too deeply");
      return true;
    });
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  if (!doc.is_object()) return refuse("not a JSON object");
  return doc;
}

// "{}" for no members; else one member per line, indented by two spaces, no trailing newline.
Result<std::string> encode(const json& doc) {
  if (doc.empty()) return std::string("{}");
  std::string text = "{";
  bool first = true;
  try {
    for (const auto& [key, value] : doc.items()) {
      text += first ? "\n" : ",\n";
      first = false;
      text += "  ";
      text += json(key).dump(-1, ' ', false, json::error_handler_t::strict);
      text += ": ";
      text += value.dump(-1, ' ', false, json::error_handler_t::strict);
    }
  } catch (const std::exception& e) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("encode config: {}", e.what()));
  }
  text += "\n}";
  return text;
}

// Writes `text` to a fresh 0600 file beside `path` and renames it over `path`, so a reader never
// sees a half-written file and the secrets are never readable by others, not even briefly.
Status replace_file(const fs::path& path, const std::string& text) {
  auto created = util::create_temp_file(path.parent_path(), path.filename().string(), 0600);
  if (!created.ok()) return std::move(created).error().wrap(fmt::format("write {}", path.string()));
  const fs::path tmp = std::move(created->path);
  const int fd = created->fd;
  const auto fail = [&](int e) {
    ::unlink(tmp.c_str());
    return Error(ErrorCode::kIo, fmt::format("write {}: {}", path.string(), errno_text(e)));
  };
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return ok_status();
}

// The file a write to `path` must replace: `path` itself, or the end of its chain of symbolic
// links (a relative link is read from the link's folder), so that a linked settings file, as a
// dotfiles checkout keeps it, is updated where it lives and the link stays.
Result<fs::path> write_target(const fs::path& path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one path walk
  fs::path at = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(at, ec);
    if (ec || !fs::is_symlink(st)) return at;  // a missing file is created where it is named
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return Error(ErrorCode::kIo, fmt::format("write {}: {}", path.string(), ec.message()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return Error(ErrorCode::kIo, fmt::format("write {}: {}", path.string(), errno_text(ELOOP)));
}

// One writer at a time in this process, so two threads cannot interleave read and rename.
std::mutex& writer_mutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// A URL with user:password (or a user alone) before its host shows "***" in their place.
std::string without_userinfo(std::string_view value) {
  const size_t scheme = value.find("://");
  if (scheme == std::string_view::npos) return std::string(value);
  const size_t authority = scheme + 3;
  const size_t authority_end = std::min(value.find_first_of("/?#", authority), value.size());
  const size_t at = value.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, authority)) + "***" +
         std::string(value.substr(authority + at));
}

}  // namespace

std::string display_value(std::string_view key, std::string_view value) {
  if (!ends_with(key, "_KEY") && !ends_with(key, "_TOKEN")) return without_userinfo(value);
  if (unicode::char_count(value) < kMaskedMinChars) return "***";
  return std::string(unicode::take_chars(value, kShownChars)) + "***";
}

Status write_config(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [key, value] : pairs) {
    if (!is_managed_key(key)) {
      std::string allowed;
      for (std::string_view k : kConfigKeys) {
        if (!allowed.empty()) allowed += ", ";
        allowed += k;
      }
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("unknown config key {} (allowed: {})", key, allowed));
    }
    // JSON text holds UTF-8 only: a value it cannot hold is refused before anything (not even
    // the config's folder) is made.
    if (!config::is_valid_utf8(value)) {
      return Error(ErrorCode::kInvalidArgument, fmt::format("{} value is not valid UTF-8", key));
    }
  }
  const fs::path path = config::config_path();
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return Error(ErrorCode::kIo, fmt::format("mkdir {}: {}", dir.string(), ec.message()));
    }
  }
  std::lock_guard<std::mutex> lock(writer_mutex());
  TW_ASSIGN_OR_RETURN(json doc, read_current(path));
  for (const auto& [key, value] : pairs) {
    if (value.empty()) {
      doc.erase(key);
    } else {
      doc[key] = value;
    }
  }
  TW_ASSIGN_OR_RETURN(std::string text, encode(doc));
  TW_ASSIGN_OR_RETURN(const fs::path target, write_target(path));
  TW_TRY(replace_file(target, text));
  config::Values values;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_string()) values[key] = value.get<std::string>();
  }
  config::refresh_cache(path, std::move(values));
  return ok_status();
}

int setconfig(const std::vector<std::string>& pairs, std::ostream& out, std::ostream& err) {
  if (pairs.empty()) {
    err << "setconfig needs at least one KEY=VALUE pair\n" << kConfigUsage << "\n";
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> split;
  split.reserve(pairs.size());
  for (const std::string& arg : pairs) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      err << "invalid KEY=VALUE pair: " << arg << "\n";
      return 2;
    }
    split.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  if (Status st = write_config(split); !st.ok()) {
    err << st.error().to_string() << "\n";
    return 1;
  }
  out << "wrote " << split.size() << " key(s) to " << config::config_path().string() << "\n";
  return 0;
}

int getconfig(std::ostream& out) {
  out << "config file: " << config::config_path().string() << "\n";
  for (std::string_view key : kConfigKeys) {
    if (auto value = config::setting(key)) {
      out << key << "=" << display_value(key, *value) << "\n";
    } else {
      out << key << "=(unset)\n";
    }
  }
  return 0;
}

int config_path(std::ostream& out) {
  out << config::config_path().string() << "\n";
  return 0;
}

}  // namespace tarnwick::cli
