/*
 * Turns a tokens source into a registry mapping bearer tokens to tenant ids. The source is either
 * one JSON file or a folder of ".json" files, each holding an object of string members. The
 * registry keeps one map per file and that file's last modification time. refresh_tokens relists
 * the source, rereads only the files whose time changed and drops maps of files no longer listed.
 * An unreadable file keeps its last good map. resolve_tenant hashes the token and searches every
 * map, matching plain names byte for byte and "sha256:" names against the digest. The registry's
 * mutex guards both the maps and the times.
 */
#include "cli/http/tenant_tokens.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/config/config.hpp"
#include "core/util/log.hpp"

namespace tarnwick::cli::tenant {
namespace {

constexpr std::string_view kTarget = "tarnwick_cli::tenant";
constexpr std::string_view kDigestPrefix = "sha256:";

bool has_json_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // "a.json" matches, while ".json" and "a.json.bak" do not.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// Empty or whitespace-only names and tenant ids are dropped after parsing.
bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// A reader of one JSON object whose members are all strings. Faults carry their kind and the
// line and column where they were found, never the text around them.
class ObjectOfStrings {
 public:
  explicit ObjectOfStrings(std::string_view text) : s_(text) {}

  Result<TokenMap> parse() {
    TokenMap out;
    skip_ws();
    if (!eat('{')) return fault("expected a JSON object");
    skip_ws();
    // An empty object is a valid file with no tokens.
    if (eat('}')) return finish(std::move(out));
    while (true) {
      skip_ws();
      if (peek() != '"') return fault("expected a string member name");
      std::string name, value;
      TW_TRY(string(name));
      skip_ws();
      if (!eat(':')) return fault("expected ':'");
      skip_ws();
      if (peek() != '"') return fault("expected a string tenant id");
      TW_TRY(string(value));
      // A name given twice keeps its last value.
      out.insert_or_assign(std::move(name), std::move(value));
      skip_ws();
      if (eat(',')) continue;
      if (eat('}')) return finish(std::move(out));
      return fault("expected ',' or '}'");
    }
  }

 private:
  Result<TokenMap> finish(TokenMap out) {
    skip_ws();
    if (i_ != s_.size()) return fault("trailing characters after the object");
    return out;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    // The end check stops eat('\0') from succeeding past the end, where peek() returns '\0'.
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  // Skips only the four JSON whitespace characters. blank() also accepts form feed and vertical
  // tab.
  void skip_ws() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  // Counts lines from 1 up to the current position. Columns count characters, because UTF-8
  // continuation bytes are skipped: after "{\n  é" the column is 4.
  Error fault(std::string_view kind) const {
    size_t line = 1, column = 1;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return Error(ErrorCode::kParse, fmt::format("{} at line {} column {}", kind, line, column));
  }
  // Reads exactly four hex digits of either case. A bad digit is reported one character past
  // itself, since i_ has already moved on.
  Result<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return fault("invalid \\u escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return fault("invalid \\u escape");
    }
    return v;
  }
  // Encodes one code point as UTF-8. For example U+00E9 becomes 0xC3 0xA9, the lead byte taking
  // cp>>6 and the next byte its low six bits.
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Expects i_ on the opening quote and leaves it just past the closing one.
  Status string(std::string& out) {
    ++i_;  // opening quote
    while (true) {
      if (i_ >= s_.size()) return fault("unterminated string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return ok_status();
      }
      // Raw control bytes are refused, while escaped forms such as \n are decoded.
      if (static_cast<unsigned char>(c) < 0x20) return fault("control character in string");
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      ++i_;
      // At the end of text peek() gives '\0', which falls to the invalid-escape branch.
      const char e = peek();
      ++i_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          TW_ASSIGN_OR_RETURN(uint32_t cp, hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!eat('\\') || !eat('u')) return fault("unpaired surrogate");
            TW_ASSIGN_OR_RETURN(uint32_t low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) return fault("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fault("unpaired surrogate");
          }
          utf8(out, cp);
          break;
        }
        default:
          // Steps back so the fault points at the character after the backslash.
          --i_;
          return fault("invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Whether `now` equals the time recorded for `path`; a missing record counts as an absent time.
bool same_time(const std::optional<FileTime>& now,
               const std::map<std::string, std::optional<FileTime>>& times,
               const std::string& path) {
  auto it = times.find(path);
  // A path that was missing before and is still missing counts as unchanged, so it never triggers
  // a reread.
  if (it == times.end() || !it->second.has_value()) return !now.has_value();
  return now.has_value() && now->seconds == it->second->seconds &&
         now->nanoseconds == it->second->nanoseconds;
}

bool same_bytes(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp's time depends on the length, not on where the bytes differ. Unequal sizes
  // return at once.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// Sums the entries across files, so a token listed in two files counts twice.
size_t TokenRegistry::entry_count() const {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (const auto& [path, map] : maps) n += map.size();
  return n;
}

std::vector<std::string> token_source_files(const std::string& source) {
  struct stat st{};
  // When the source is not a directory, or cannot be stat'ed at all, it is listed as its only
  // file. A missing single-file source therefore stays listed, and refresh_tokens sees it as gone.
  if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {source};
  std::vector<std::string> out;
  DIR* dir = ::opendir(source.c_str());
  // A directory that cannot be opened lists nothing, so refresh_tokens drops all of its maps.
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!has_json_extension(name)) continue;
    out.push_back((std::filesystem::path(source) / std::string(name)).string());
  }
  ::closedir(dir);
  // One folder, names without "/": byte order of the paths is byte order of the names.
  std::sort(out.begin(), out.end());
  // The list is returned sorted because refresh_tokens looks paths up in it by binary search.
  return out;
}

Result<TokenMap> load_tokens_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  if (in) buffer << in.rdbuf();
  // Unreadable or missing files fail here, with the errno text the failed read left.
  if (!in || in.bad()) {
    return Error(ErrorCode::kIo, fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  const std::string text = buffer.str();
  // UTF-8 is checked before parsing, so parse faults only describe JSON structure.
  if (!config::is_valid_utf8(text))
    return Error(ErrorCode::kParse, "tokens file is not valid UTF-8");
  TW_ASSIGN_OR_RETURN(TokenMap all, ObjectOfStrings(text).parse());
  TokenMap usable;
  for (auto& [name, tenant] : all) {
    if (blank(name) || blank(tenant)) continue;
    usable.emplace(name, std::move(tenant));
  }
  return usable;
}

std::optional<FileTime> file_time(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec),
                  static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

std::shared_ptr<TokenRegistry> load_token_source(const std::string& source, std::ostream& err) {
  auto registry = std::make_shared<TokenRegistry>(source);
  bool any_read = false;
  {
    std::lock_guard lock(registry->mu);
    for (const auto& path : token_source_files(source)) {
      // The time is recorded even when the load fails. Such a file is reread only once its
      // modification time changes.
      registry->times[path] = file_time(path);
      if (auto map = load_tokens_file(path); map.ok()) {
        registry->maps[path] = std::move(*map);
        any_read = true;
      }
    }
  }
  // The inner scope released the mutex first, because entry_count takes it again.
  if (!any_read) {
    err << "WARNING: TARNWICK_TOKENS_FILE source " << source
        << " cannot be loaded; every /mcp request is refused until it can be read\n";
  } else if (registry->entry_count() == 0) {
    err << "WARNING: TARNWICK_TOKENS_FILE source " << source
        << " has no usable token entries; every /mcp request is refused until it has some\n";
  }
  return registry;
}

void refresh_tokens(TokenRegistry& registry) {
  // The directory is listed before the lock is taken. The stat of each file runs under it.
  const std::vector<std::string> listed = token_source_files(registry.source());
  std::lock_guard lock(registry.mu);
  bool changed = false;
  // `listed` is sorted, so membership is a binary search.
  const auto is_listed = [&listed](const std::string& path) {
    return std::binary_search(listed.begin(), listed.end(), path);
  };
  for (const auto& [path, time] : registry.times) {
    // A path that was present before and is no longer listed is a change. One already recorded as
    // missing is not.
    if (time && !is_listed(path)) changed = true;
  }
  std::vector<std::optional<FileTime>> now;
  now.reserve(listed.size());
  for (const auto& path : listed) {
    now.push_back(file_time(path));
    if (!same_time(now.back(), registry.times, path)) changed = true;
  }
  // With no change, neither maps nor times are touched.
  if (!changed) return;

  for (auto it = registry.maps.begin(); it != registry.maps.end();) {
    if (!is_listed(it->first)) {
      // Maps of paths no longer listed are dropped, along with their tokens.
      it = registry.maps.erase(it);
    } else {
      ++it;
    }
  }
  std::map<std::string, std::optional<FileTime>> times;
  bool reread = false;
  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string& path = listed[i];
    // The new time table holds only listed paths, taking their times as of this call.
    times[path] = now[i];
    // An unchanged file keeps its map without a reread. If b.json alone was edited in a folder of
    // a.json and b.json, only b.json is parsed.
    if (same_time(now[i], registry.times, path)) continue;
    reread = true;
    if (!now[i]) {
      // The file is gone (a single-file source is still listed by its path): its tokens go too.
      registry.maps.erase(path);
      continue;
    }
    auto map = load_tokens_file(path);
    if (map.ok()) {
      registry.maps[path] = std::move(*map);
    } else {
      log::warn(kTarget,
                "tenant tokens source unreadable (" + map.error().to_string() +
                    ") — keeping last-good map (fail closed)",
                {{"path", path}});
    }
  }
  registry.times = std::move(times);
  if (reread) {
    size_t tokens = 0;
    for (const auto& [p, m] : registry.maps) tokens += m.size();
    log::info(kTarget, "reloaded tenant tokens",
              {{"sources", registry.times.size()}, {"tokens", tokens}});
  }
}

// Returns the SHA-256 of the token as 64 lower-case hex characters. A "sha256:" entry written in
// upper case never matches.
std::string token_digest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(64);
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::optional<std::string> find_token(const TokenMap& map, std::string_view token,
                                      std::string_view digest) {
  // Every entry is scanned, because digest names cannot be looked up by the raw token. The first
  // match in name order wins.
  for (const auto& [name, tenant] : map) {
    const std::string_view n = name;
    const bool match = n.substr(0, kDigestPrefix.size()) == kDigestPrefix
                           ? same_bytes(n.substr(kDigestPrefix.size()), digest)
                           : same_bytes(n, token);
    if (match) return tenant;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_tenant(const TokenRegistry& registry, std::string_view token) {
  // The digest is computed once, before the lock. Files are searched in path order, so the first
  // file holding the token decides the tenant.
  const std::string digest = token_digest(token);
  std::lock_guard lock(registry.mu);
  for (const auto& [path, map] : registry.maps) {
    if (auto tenant = find_token(map, token, digest)) return tenant;
  }
  return std::nullopt;
}

}  // namespace tarnwick::cli::tenant
