/*
 * Loads one session for distillation from a JSON file. read_bounded caps the bytes read at
 * kMaxSessionFileBytes, and the text must be valid UTF-8 before parse_json builds a depth-limited
 * tree. The document must be an object with a non-empty string "date" and a "turns" array. Each
 * turn is either a [speaker, message] array or an object with those members, and turns of any
 * other shape are counted and reported on err instead of failing the load. list_session_files
 * returns a directory's *.json entries in the order set by options::sort_paths.
 */
#include "cli/commands/maintenance/session_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/commands/options.hpp"
#include "core/net/strict_json.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::maintenance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns an errno value into a kIo error carrying the strerror text.
Error system_error(int code) { return Error(ErrorCode::kIo, std::strerror(code)); }

Error too_large(uint64_t bytes) {
  return Error(ErrorCode::kInvalidArgument,
               fmt::format("session file too large: {} bytes (limit {})", bytes,
                           kMaxSessionFileBytes));
}

// Closes the descriptor when it goes out of scope, so every early return in read_bounded releases
// it. Copying is deleted so the descriptor is never closed twice, and a negative value from a
// failed open is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file, refused past the size limit; a file that grows while it is read is cut off
// one byte past the limit and refused as well.
Result<std::string> read_bounded(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited across an exec.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno);
  struct stat st {};
  // fstat runs on the opened descriptor, so the type and size checks refer to the same file that
  // is read.
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  // Only regular files have a meaningful st_size. Pipes and devices are bounded by the check
  // inside the read loop instead.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxSessionFileBytes) {
    return too_large(static_cast<uint64_t>(st.st_size));
  }
  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The check runs after each chunk of up to 64 KiB is appended, and the error reports the size
    // reached at that point.
    if (text.size() > kMaxSessionFileBytes) return too_large(text.size());
  }
  return text;
}

// Thrown from the parse callback to abort parsing. The std::exception handler in parse_json turns
// it into a kParse error with this message.
struct DepthExceeded : std::runtime_error {
  DepthExceeded() : std::runtime_error("recursion limit exceeded") {}
};

// One JSON value with bounded nesting; a repeated member name keeps its last value.
Result<json> parse_json(std::string_view text) {
  // Runs at every parse event with the current nesting depth. It throws once the depth passes
  // net::kMaxJsonDepth, and returning true keeps every value.
  auto bound = [](int depth, json::parse_event_t, json&) {
    if (static_cast<size_t>(depth) > net::kMaxJsonDepth) throw DepthExceeded();
    return true;
  };
  try {
    // The arguments keep exceptions on, so errors reach the catch, and leave comments off, so a
    // commented file is a parse error.
    return json::parse(text.begin(), text.end(), bound, true, false);
  } catch (const std::exception& e) {
    return Error(ErrorCode::kParse, e.what());
  }
}

// Any non-string value, such as a number or null, yields the fallback.
std::string string_or(const json& v, std::string_view fallback) {
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// For an array of two or more elements, [0] is the speaker (default "user") and [1] is the message
// (default ""), and further elements are ignored. For an object, a missing or non-string speaker
// gives "user" and a missing or non-string message gives "". For example, {"speaker":3} gives
// ("user",""), while ["assistant"] or a bare string gives nullopt.
std::optional<distill::Turn> read_turn(const json& turn) {
  if (turn.is_array() && turn.size() >= 2) {
    return distill::Turn{string_or(turn[0], "user"), string_or(turn[1], "")};
  }
  if (turn.is_object()) {
    auto speaker = turn.find("speaker");
    auto message = turn.find("message");
    return distill::Turn{speaker != turn.end() ? string_or(*speaker, "user") : "user",
                         message != turn.end() ? string_or(*message, "") : ""};
  }
  return std::nullopt;
}

// The name must end in ".json" exactly and case-sensitively, and a name whose only dot comes
// first, such as ".json", is refused.
bool has_json_extension(const fs::path& entry) {
  const std::string name = entry.filename().native();
  if (name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "json";
}

}  // namespace

Result<DistillSession> read_session_file(const fs::path& path, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(std::string text, read_bounded(path));
  // The UTF-8 check runs before parsing, so invalid bytes fail with their own message.
  if (!unicode::is_valid_utf8(text)) {
    return Error(ErrorCode::kParse, "stream did not contain valid UTF-8");
  }
  TW_ASSIGN_OR_RETURN(json doc, parse_json(text));
  // The raw text is dropped once parsing is done.
  text = std::string();

  DistillSession session;
  // find is called only on an object. Any other document, or a missing, non-string or empty date,
  // is reported as missing 'date'.
  auto date = doc.is_object() ? doc.find("date") : doc.end();
  if (!doc.is_object() || date == doc.end() || !date->is_string() ||
      date->get_ref<const std::string&>().empty()) {
    return Error(ErrorCode::kInvalidArgument, "missing 'date'");
  }
  session.date = date->get<std::string>();
  auto turns = doc.find("turns");
  if (turns == doc.end() || !turns->is_array()) {
    return Error(ErrorCode::kInvalidArgument, "missing 'turns' array");
  }
  uint64_t malformed = 0;
  session.turns.reserve(turns->size());
  for (const json& t : *turns) {
    auto turn = read_turn(t);
    if (turn) {
      session.turns.push_back(std::move(*turn));
    } else {
      ++malformed;
    }
  }
  // Skipped turns only produce a warning; the session still loads with the turns that were read.
  if (malformed > 0) {
    err << fmt::format("⚠️ {}: skipped {} malformed turn(s)\n", path.string(), malformed);
  }
  return session;
}

// The error_code overloads keep the filesystem calls from throwing, and any open or iteration
// error returns kIo. Only the directory's own entries are scanned, not its subdirectories.
Result<std::vector<fs::path>> list_session_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error(ErrorCode::kIo, ec.message());
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(ErrorCode::kIo, ec.message());
    if (has_json_extension(it->path())) out.push_back(it->path());
  }
  if (ec) return Error(ErrorCode::kIo, ec.message());
  // Directory iteration order is unspecified, so the paths are ordered by options::sort_paths.
  options::sort_paths(out);
  return out;
}

}  // namespace tarnwick::cli::commands::maintenance
