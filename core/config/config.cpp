/*
 * Reads settings from the environment and from a JSON config file, caching the file's top-level
 * string members per process under a mutex together with the path they came from. setting() tries
 * the environment variable first, then file_values(). file_values() resolves config_path(), which
 * falls back to home_folder(), and re-reads the file only when that path differs from the cached
 * one under same_path(). read_file() returns an empty map for anything unreadable, not UTF-8,
 * starting with a byte-order mark or not a single JSON object, and that empty map is cached like
 * any other. refresh_cache() lets a writer replace the cached path and values directly.
 */
#include "core/config/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "core/util/fork_fresh.hpp"
#include "core/util/log.hpp"

namespace tarnwick::config {
namespace {

// Deepest object or array nesting the SAX reader accepts; past it start_object or start_array
// returns false, which aborts the parse and makes read_file return an empty map.
constexpr size_t kMaxDepth = 128;

struct ConfigCache {
  std::mutex mu;
  std::filesystem::path path;  // guarded by mu; empty until the first read
  Values values;               // guarded by mu
};

// Replaced in a forked child, whose copy of the lock may be held by a parent thread the child
// does not have (a lookup is made on every model request); the child reads the file anew.
const util::ForkFresh<ConfigCache> g_cache;

ConfigCache& cache() { return g_cache.get(); }

// Components without empty and "." parts, so "a//b/", "a/./b" and "a/b" compare equal.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// Paths with and without a root never match, so "a/b" and "/a/b" are different cache keys; nothing
// resolves "..", links or case.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.has_root_directory() != b.has_root_directory()) return false;
  return components(a) == components(b);
}

// Collects the top-level string members of one JSON object; anything else fails the parse.
class TopLevelStrings : public nlohmann::json::json_sax_t {
 public:
  explicit TopLevelStrings(Values* out) : out_(out) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  // A string that is the whole document (depth 0) fails the parse. At depth 1 the string is stored
  // under the last key, so a repeated key keeps its later value. Deeper strings are skipped.
  bool string(string_t& s) override {
    if (depth_ == 0) return false;
    if (depth_ == 1) (*out_)[key_] = s;
    return true;
  }
  // seen_top_ makes a second object opened at depth 0 fail. The top object becomes depth 1, the
  // only level whose keys and strings are kept.
  bool start_object(std::size_t) override {
    if (depth_ == 0 && seen_top_) return false;
    seen_top_ = true;
    return ++depth_ <= kMaxDepth;
  }
  // Keys below depth 1 are ignored, so key_ still names the top-level member whose nested value is
  // being skipped.
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  // An array is accepted only inside the top object; a top-level array fails.
  bool start_array(std::size_t) override { return depth_ > 0 && ++depth_ <= kMaxDepth; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Non-string scalars inside the object are accepted but not stored; a bare top-level scalar
  // fails because depth_ is still 0.
  bool value() { return depth_ > 0; }

  Values* out_;
  size_t depth_ = 0;
  bool seen_top_ = false;
  std::string key_;
};

Values read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};  // a folder opens, but its read fails
  }
  // in.bad() catches a read error that did not throw. Text that is not valid UTF-8 is refused as a
  // whole.
  if (in.bad() || !is_valid_utf8(text)) return {};
  // A byte-order mark is not JSON; the reader would skip it silently.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return {};
  Values values;
  TopLevelStrings sax(&values);
  bool ok = false;
  try {
    // The strict flag makes any content after the object an error. An exception from the parser or
    // the handler counts as a failed parse, and any values already collected are then discarded.
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  return ok ? values : Values{};
}

}  // namespace

// Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF are refused at once; the other multi-byte forms are
// checked after decoding. E0 80 80 decodes to 0, which is below 0x800, so it is refused as
// overlong. ED A0 80 decodes to 0xD800 and is refused as a surrogate.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::filesystem::path home_folder() {
  if (auto home = env_text("HOME"); home && !home->empty()) return *home;
  // HOME may be missing under service managers and sudo; the account database still knows.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit, so a 16384-byte buffer is used instead.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // The entry is used only when the lookup succeeded, found a record, and its directory is a
  // non-empty, valid UTF-8 text.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0' && is_valid_utf8(found->pw_dir)) {
    return found->pw_dir;
  }
  // The flag is process-wide and exchanged atomically, so the warning is logged at most once, even
  // with concurrent callers.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    log::warn("tarnwick::config", "no home folder known; using the working directory");
  }
  return ".";
}

std::filesystem::path config_path() {
  if (auto p = env_text("TARNWICK_CONFIG"); p && !p->empty()) return *p;
  return home_folder() / ".local/share/tarnwick/config.json";
}

Values file_values() {
  const std::filesystem::path path = config_path();
  ConfigCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  // The file is read while the lock is held, so concurrent first callers read it only once. A
  // changed TARNWICK_CONFIG or HOME gives a different path and a fresh read.
  if (c.path.empty() || !same_path(path, c.path)) {
    c.values = read_file(path);
    c.path = path;
  }
  // The result is a copy, so callers keep no reference into the cache after the lock is released.
  return c.values;
}

std::optional<std::string> setting(std::string_view key) {
  const std::string name(key);
  // An empty environment value falls through to the file, which may still hold an empty string
  // under the key.
  if (auto v = env_text(name.c_str()); v && !v->empty()) return v;
  Values values = file_values();
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return std::move(it->second);
}

// The path is stored as well, so the next file_values() for an equal path returns these values
// without reading the file.
void refresh_cache(const std::filesystem::path& path, Values values) {
  ConfigCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.path = path;
  c.values = std::move(values);
}

}  // namespace tarnwick::config
