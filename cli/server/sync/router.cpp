#include "cli/server/sync/router.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/commands/git/files.hpp"
#include "cli/commands/git/folder.hpp"
#include "cli/commands/git/remote.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/server/sync/agent_id.hpp"
#include "cli/server/sync/ref_condition.hpp"
#include "core/config/config.hpp"
#include "core/net/strict_json.hpp"
#include "core/util/log.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::server::sync {
namespace {

namespace fs = std::filesystem;
using commands::git::Folder;
using nlohmann::json;
using Root = Result<std::shared_ptr<const Folder>>;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kAdminRefusal = "unauthorized: admin token required (TARNWICK_ADMIN_TOKEN)";
constexpr std::string_view kAgentRefusal = "unauthorized: missing or invalid bearer token";
// What every request below a missing root is answered, after what it would have done there
// ("read", "write", "remove"), so that a client never takes a missing root for an empty one.
constexpr std::string_view kRootMissing = "the sync root is missing";

// The most a token file or a ref file of ours can hold ("sha256:" and a digest, a raw token, a
// commit hash): a larger one is damaged and is read no further than this.
constexpr size_t kMaxTokenFile = 1024;
constexpr size_t kMaxRefFile = kMaxRefBody;

boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

Response text(unsigned status, std::string_view body) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, bsv(kTextPlain));
  res.body() = std::string(body);
  res.prepare_payload();
  return res;
}

Response empty(unsigned status) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.prepare_payload();
  return res;
}

Response typed(std::string_view content_type, std::string body) {
  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, bsv(content_type));
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::vector<std::string_view> split_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                     : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one path segment; a "%" without two hex digits stays as it is. Nothing
// when the result is not UTF-8.
std::optional<std::string> decode_segment(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
        hex_value(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  size_t i = 0;
  while (i < out.size()) {
    const size_t at = i;
    if (unicode::decode_next(out, i) == unicode::kReplacement &&
        out.compare(at, 3, "\xEF\xBF\xBD") != 0) {
      return std::nullopt;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    if (unicode::decode_next(s, i) == unicode::kReplacement && s.substr(at, 3) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

bool valid_object_name(std::string_view name) { return commands::git::is_commit_hash(name); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The credential of the first Authorization header, or nothing when it is absent or malformed.
std::optional<std::string> bearer_credential(const Header& header) {
  auto it = header.find(bhttp::field::authorization);
  if (it == header.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  const size_t space = value.find(' ');
  if (space == std::string_view::npos || space != 6) return std::nullopt;
  std::string scheme(value.substr(0, 6));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (scheme != "bearer") return std::nullopt;
  return std::string(unicode::trim(value.substr(space + 1)));
}

// The system's text alone: answers go to clients, who have no business with our paths.
std::string os_text(const Error& e) { return e.chain().back(); }

// Whether `e` only says that a name is not there (or that a file stands where its folder would).
bool missing(const Error& e) {
  return e.code() == ErrorCode::kNotFound || os_text(e) == std::strerror(ENOTDIR);
}

// Whether `root` could not be opened because nothing (or a file) stands at the root's path.
bool root_missing(const Root& root) { return !root.ok() && missing(root.error()); }

// 500 "<what>: the sync root is missing".
Response root_gone(std::string_view what) {
  return text(500, fmt::format("{}: {}", what, kRootMissing));
}

// Whether a read below the root found nothing there, which the root's own absence explains too.
bool found_nothing(const Result<std::string>& bytes) {
  return !bytes.ok() && missing(bytes.error());
}

// `res` as the answer to a HEAD: its status and headers, its length, no body.
Response headless(Response res) {
  const size_t n = res.body().size();
  res.body().clear();
  res.content_length(n);
  return res;
}

// agents/<agent>/<below> under the root, reached without following a link below the root: one
// planted there by whoever may write in a shared root is answered with an error, never served
// or written through.
Result<Folder> agent_folder(const Root& root, std::string_view agent, std::string_view below,
                            bool create) {
  if (!root.ok()) return root.error();
  fs::path relative = fs::path("agents") / std::string(agent);
  if (!below.empty()) relative /= std::string(below);
  return (*root)->open(relative, create);
}

// A file below the root that is read whole, by its place there ("agents/<a>/refs/heads/main"),
// and the most a sound one holds.
struct Place {
  fs::path relative;
  size_t limit = SIZE_MAX;
};

Place ref_place(std::string_view agent) {
  return {fs::path(fmt::format("agents/{}/refs/heads/main", agent)), kMaxRefFile};
}

// `bytes` as read for `place` with its limit + 1: past the limit it is a damaged file (kParse,
// "<place>: damaged file (over <limit>)"), which names the file by its place below the root and
// never by our paths.
Result<std::string> within_limit(Result<std::string> bytes, const Place& place) {
  if (bytes.ok() && bytes->size() > place.limit) {
    return Error(ErrorCode::kParse,
                 fmt::format("{}: damaged file (over {})", place.relative.string(),
                             commands::git::size_text(place.limit)));
  }
  return bytes;
}

// The file at `place` below the root at `root` (reached by that path now), read no further than
// its limit.
Result<std::string> read_at(const fs::path& root, const Place& place,
                            commands::git::RootLinkHint& hint) {
  return within_limit(Folder::read_below_root(root, fs::path(), place.relative, place.limit, &hint),
                      place);
}

// The agent's ref in its open refs/heads folder, read no further than a ref's limit.
Result<std::string> read_ref_in(const Folder& heads, std::string_view agent) {
  return within_limit(heads.read("main", kMaxRefFile), ref_place(agent));
}

// What an agent's token file says: the token it holds (or the token's digest), that there is no
// such file, or that it cannot be taken (unreadable, damaged, not UTF-8), which never falls back
// to the shared token. An empty file holds no token.
struct TokenFile {
  std::optional<std::string> token;
  bool digest = false;  // `token` is "sha256:" and the digest's hex, here without the prefix
  bool absent = false;
  bool unreadable = false;
};

TokenFile token_file(const Result<std::string>& bytes) {
  TokenFile file;
  if (bytes.ok()) {
    if (!valid_utf8(*bytes)) {
      file.unreadable = true;
    } else if (const std::string_view t = unicode::trim(*bytes); !t.empty()) {
      file.digest = t.substr(0, 7) == "sha256:";
      file.token = std::string(file.digest ? t.substr(7) : t);
    }
  } else if (missing(bytes.error())) {
    file.absent = true;
  } else {
    // A token file that exists but cannot be read, or holds more than a token.
    file.unreadable = true;
  }
  return file;
}

// Whether `presented` is the token `file` holds, or the shared token where the file holds none.
bool admits(const TokenFile& file, const std::optional<std::string>& shared,
            const std::optional<std::string>& presented) {
  if (!presented) return false;
  if (file.token) {
    return file.digest ? constant_time_equal(commands::git::sha256_hex(*presented), *file.token)
                       : constant_time_equal(*presented, *file.token);
  }
  return !file.unreadable && shared && constant_time_equal(*presented, *shared);
}

// The text of a file error for an answer: the system's text, but a damaged file or a link refused
// below the root by its place there ("agents/<a>/refs: symbolic link not followed"). The root is
// opened to show places relative to it, so no text names our paths.
std::string file_text(const Error& e) {
  if (e.code() == ErrorCode::kParse || os_text(e) == commands::git::kLinkNotFollowed) {
    return e.to_string();
  }
  return os_text(e);
}

// Writes through a new temp file "<name>.tmp-…" in `folder` (0600) and a rename, so concurrent
// writers of one file never share a temp file. On failure the temp file is removed, the file is
// unchanged and `error` holds the system's text.
bool write_atomic(const Folder& folder, std::string_view name, std::string_view bytes,
                  std::string* error) {
  Status written = folder.write(name, {bytes}, 0600);
  if (written.ok()) return true;
  if (error != nullptr) *error = file_text(written.error());
  return false;
}

// Tags an answer that carries a ref with the ref's entity tag.
void tag_ref(Response& res, std::string_view ref) {
  if (commands::git::is_commit_hash(ref)) res.set(bhttp::field::etag, bsv(ref_etag(ref)));
}

// The answer to a ref PUT whose If-Match / If-None-Match does not hold for the ref as `bytes`
// gives it now (412, or 500 when it could not be read); nothing while they hold.
std::optional<Response> refusal(const Header& header, const Result<std::string>& bytes) {
  std::optional<std::string> current;
  if (bytes.ok()) {
    current = std::string(unicode::trim(*bytes));
  } else if (bytes.error().code() != ErrorCode::kNotFound) {
    return text(500, fmt::format("read: {}", file_text(bytes.error())));
  }
  if (preconditions_hold(header, current)) return std::nullopt;
  Response refused = text(412, "the ref does not name the expected commit");
  if (current) tag_ref(refused, *current);
  return refused;
}

Response read_reply(Result<std::string> bytes, std::string_view missing_text,
                    std::string_view content_type, bool must_be_text) {
  if (!bytes.ok()) {
    if (bytes.error().code() == ErrorCode::kNotFound) return text(404, missing_text);
    return text(500, fmt::format("read: {}", file_text(bytes.error())));
  }
  if (must_be_text && !valid_utf8(*bytes)) {
    return text(500, "read: stream did not contain valid UTF-8");
  }
  return typed(content_type, std::move(bytes).value());
}

Result<std::string> random_token() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(ErrorCode::kIo, std::strerror(errno));
  unsigned char buf[24];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return Error(ErrorCode::kIo, std::strerror(saved));
    }
    if (n == 0) {
      ::close(fd);
      return Error(ErrorCode::kIo, "failed to fill whole buffer");
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

Router::Router(SyncServerConfig config)
    : config_(std::move(config)), root_link_(std::make_shared<commands::git::RootLinkHint>()) {
  if (auto v = config::setting("TARNWICK_ADMIN_TOKEN")) {
    const std::string_view trimmed = unicode::trim(*v);
    if (!trimmed.empty()) admin_token_ = std::string(trimmed);
  }
  if (!admin_token_ && config_.fallback_token) admin_token_ = config_.fallback_token;
  // Made at startup, so that a new server takes its first push; after that only registering
  // makes it. One that cannot be made leaves the writes answering that it is missing.
  if (Root made = root_folder(true); !made.ok()) {
    log::warn("tarnwick_cli::sync", "cannot make the sync root",
              {{"root", config_.root.string()}, {"error", made.error().to_string()}});
  }
}

Router router(const SyncServerConfig& config) { return Router(config); }

bool Router::root_absent() const {
  struct stat st {};
  if (::stat(config_.root.empty() ? "." : config_.root.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR;
  }
  return !S_ISDIR(st.st_mode);
}

Root Router::root_folder(bool create) const {
  TW_ASSIGN_OR_RETURN(Folder opened, Folder::reach_root(config_.root, create, fs::path()));
  return std::make_shared<const Folder>(std::move(opened));
}

HeaderDecision Router::on_header(const Header& header) const {
  HeaderDecision d;
  const std::string_view target(header.target().data(), header.target().size());
  const auto seg = split_path(target);
  if (seg.empty() || seg[0] != "agents") return d;
  const bhttp::verb method = header.method();
  const bool get = method == bhttp::verb::get || method == bhttp::verb::head;
  std::string_view allow;
  bool admin = false;
  if (seg.size() == 1) {
    allow = "GET,HEAD";
    admin = true;
    d.route.kind = RouteKind::kListAgents;
  } else if (seg.size() == 3 && !seg[1].empty() && seg[2] == "register") {
    allow = "POST";
    admin = true;
    d.route.kind = RouteKind::kRegister;
  } else if (seg.size() == 3 && !seg[1].empty() && seg[2] == "token") {
    allow = "DELETE";
    admin = true;
    d.route.kind = RouteKind::kRevoke;
  } else if (seg.size() == 4 && !seg[1].empty() && seg[2] == "objects" && !seg[3].empty()) {
    allow = "GET,HEAD,PUT";
    d.route.kind = method == bhttp::verb::put ? RouteKind::kPutObject : RouteKind::kGetObject;
    d.route.hash_raw = std::string(seg[3]);
  } else if (seg.size() == 5 && !seg[1].empty() && seg[2] == "refs" && seg[3] == "heads" &&
             seg[4] == "main") {
    allow = "GET,HEAD,PUT";
    d.route.kind = method == bhttp::verb::put ? RouteKind::kPutRef : RouteKind::kGetRef;
  } else {
    return d;
  }
  d.matched = true;
  if (seg.size() > 1) d.route.agent_raw = std::string(seg[1]);
  const bool allowed = (allow.find("GET") != std::string_view::npos && get) ||
                       (allow.find("PUT") != std::string_view::npos && method == bhttp::verb::put) ||
                       (allow == "POST" && method == bhttp::verb::post) ||
                       (allow == "DELETE" && method == bhttp::verb::delete_);
  if (!allowed) {
    Response res = empty(405);
    res.set(bhttp::field::allow, bsv(allow));
    d.reply = std::move(res);
    return d;
  }
  d.route.head = method == bhttp::verb::head;
  d.route.blocking = d.route.kind == RouteKind::kGetObject || d.route.kind == RouteKind::kGetRef;

  const auto refuse = [](std::string_view why) {
    return http_auth::unauthorized_response(401, "WWW-Authenticate", "Bearer", why);
  };
  if (admin) {
    const auto presented = bearer_credential(header);
    if (!admin_token_ || !presented || !constant_time_equal(*presented, *admin_token_)) {
      d.reply = refuse(kAdminRefusal);
      return d;
    }
  } else {
    const auto agent = decode_segment(d.route.agent_raw);
    const auto presented = bearer_credential(header);
    const bool named = agent && valid_agent_id(*agent);
    const Place token{named ? fs::path(fmt::format("agents/{}/token", *agent)) : fs::path(),
                      kMaxTokenFile};
    TokenFile file;
    if (named) file = token_file(read_at(config_.root, token, *root_link_));
    bool ok = admits(file, config_.fallback_token, presented);
    if (!ok && file.absent) {
      // No token file may only mean no root: while the root is missing the request is answered
      // as every other one below it, not refused for a token that may be right; with the root
      // there, the file is looked up once more below that very root, so the refusal and the root
      // seen agree. Only a refusal pays this; a request that passes is not held up.
      const Root top = root_folder(false);
      if (root_missing(top)) {
        d.reply = root_gone(method == bhttp::verb::put ? "write" : "read");
        return d;
      }
      if (top.ok()) {
        file = token_file(within_limit((*top)->read_below(token.relative, token.limit), token));
        ok = admits(file, config_.fallback_token, presented);
      }
    }
    if (!ok) {
      d.reply = refuse(kAgentRefusal);
      return d;
    }
  }

  switch (d.route.kind) {
    case RouteKind::kPutObject:
      d.body_limit = kMaxObjectBody;
      break;
    case RouteKind::kPutRef:
      d.body_limit = kRefBufferLimit;
      break;
    default:
      d.body_limit = kOtherBodyLimit;
  }
  if (header.count(bhttp::field::content_length) > 0) {
    const auto length = header[bhttp::field::content_length];
    size_t n = 0;
    bool digits = !length.empty();
    for (char c : length) {
      if (c < '0' || c > '9' || n > (SIZE_MAX - 9) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (digits && n > d.body_limit) d.reply = body_too_large(d.route);
  }
  return d;
}

Response Router::body_too_large(const Route& route) {
  if (route.kind == RouteKind::kPutObject) return text(413, "object exceeds 64 MiB");
  return text(413, "Failed to buffer the request body: length limit exceeded");
}

Response Router::body_unreadable(std::string_view reason) {
  return text(400, fmt::format("Failed to buffer the request body: {}", reason));
}

Response Router::ref_locked() {
  Response busy = text(503, "the ref is locked by another writer; try again");
  busy.set(bhttp::field::retry_after, "1");
  return busy;
}

Response Router::on_body(const Route& route, const Header& header, std::string body) const {
  auto res = answer(route, header, body, config_.ref_lock_wait);
  return res ? std::move(*res) : ref_locked();
}

std::optional<Response> Router::try_body(const Route& route, const Header& header,
                                         std::string_view body) const {
  return answer(route, header, body, std::chrono::milliseconds(0));
}

std::optional<Response> Router::answer(const Route& route, const Header& header,
                                       std::string_view body,
                                       std::chrono::milliseconds lock_wait) const {
  if (route.kind == RouteKind::kPutObject && body.size() > kMaxObjectBody) {
    return body_too_large(route);
  }
  if (route.kind == RouteKind::kPutRef && body.size() > kMaxRefBody) {
    return text(413, "ref body exceeds 4 KiB");
  }
  std::string agent;
  if (route.kind != RouteKind::kListAgents) {
    auto decoded = decode_segment(route.agent_raw);
    if (!decoded) {
      return text(400, "Invalid URL: Cannot parse `agent` with value `" + route.agent_raw +
                           "`: invalid utf-8 sequence");
    }
    agent = std::move(*decoded);
  }
  std::string hash;
  if (route.kind == RouteKind::kGetObject || route.kind == RouteKind::kPutObject) {
    auto decoded = decode_segment(route.hash_raw);
    if (!decoded) {
      return text(400, "Invalid URL: Cannot parse `hash` with value `" + route.hash_raw +
                           "`: invalid utf-8 sequence");
    }
    hash = std::move(*decoded);
  }
  // The root by its path, for this request only: an operator may rename, restore, flip a link to
  // or mount over it between requests, and the next one follows. Reads and writes work below a
  // root that is there already: a write makes folders below it, never the root itself, so that a
  // root moved away is answered as missing and moving it back cannot nest it in a new one. Only
  // registering makes a missing root.
  // Reads of one file reach it from the root's path in one call; other routes open the root.
  // Only a read that finds nothing looks at the root as well, to tell a missing root, which every
  // route answers as such, from an empty one.
  std::optional<Root> opened;
  std::optional<Root> made;
  const auto root = [&]() -> const Root& {
    if (!opened) opened.emplace(root_folder(false));
    return *opened;
  };
  const auto writable_root = [&]() -> const Root& {
    if (root().ok() || !missing(root().error())) return root();
    if (!made) made.emplace(root_folder(true));
    return *made;
  };
  Response res;
  std::string error;
  switch (route.kind) {
    case RouteKind::kListAgents: {
      if (root_missing(root())) {
        res = root_gone("read");
        break;
      }
      std::vector<std::pair<std::string, bool>> agents;
      auto folder = root().ok() ? (*root())->open("agents", false) : Result<Folder>(root().error());
      if (folder.ok()) {
        if (auto listed = folder->folders_holding("token"); listed.ok()) {
          for (auto& [name, has_token] : *listed) {
            if (valid_agent_id(name)) agents.emplace_back(std::move(name), has_token);
          }
        }
      }
      std::stable_sort(agents.begin(), agents.end());
      std::string out = "{\"agents\":[";
      for (size_t i = 0; i < agents.size(); ++i) {
        if (i) out += ",";
        out += fmt::format("{{\"agent_id\":{},\"has_token\":{}}}", json(agents[i].first).dump(),
                           agents[i].second ? "true" : "false");
      }
      out += "]}";
      res = typed("application/json", std::move(out));
      break;
    }
    case RouteKind::kRegister: {
      if (!valid_agent_id(agent)) return text(400, "bad agent id");
      bool rotated = false;
      if (auto before = agent_folder(root(), agent, "", false); before.ok()) {
        auto token_there = before->contains("token");
        rotated = token_there.ok() && *token_there;
      }
      auto token = random_token();
      if (!token.ok()) return text(500, fmt::format("token source: {}", token.error().message()));
      auto dir = agent_folder(writable_root(), agent, "", true);
      if (!dir.ok()) return text(500, fmt::format("write: {}", file_text(dir.error())));
      if (!write_atomic(*dir, "token", "sha256:" + commands::git::sha256_hex(*token), &error)) {
        return text(500, fmt::format("write: {}", error));
      }
      res = typed("application/json",
                  fmt::format("{{\"agent_id\":{},\"rotated\":{},\"token\":\"{}\"}}",
                              json(agent).dump(), rotated ? "true" : "false", *token));
      break;
    }
    case RouteKind::kRevoke: {
      if (!valid_agent_id(agent)) return text(400, "bad agent id");
      if (root_missing(root())) return root_gone("remove");
      auto dir = agent_folder(root(), agent, "", false);
      if (!dir.ok() && !missing(dir.error())) {
        return text(500, fmt::format("remove: {}", file_text(dir.error())));
      }
      auto token_there = dir.ok() ? dir->contains("token") : Result<bool>(false);
      if (!token_there.ok() || !*token_there) return text(404, "no token for this agent");
      if (Status removed = dir->remove("token"); !removed.ok()) {
        return text(500, fmt::format("remove: {}", file_text(removed.error())));
      }
      return empty(204);
    }
    case RouteKind::kGetRef: {
      if (!valid_agent_id(agent)) return text(400, "bad agent id");
      auto bytes = read_at(config_.root, ref_place(agent), *root_link_);
      if (found_nothing(bytes) && root_absent()) {
        res = root_gone("read");
        break;
      }
      res = read_reply(std::move(bytes), commands::git::kNoRefYet, "text/plain", true);
      if (res.result_int() == 200) tag_ref(res, unicode::trim(res.body()));
      break;
    }
    case RouteKind::kPutRef: {
      if (!valid_agent_id(agent)) return text(400, "bad agent id");
      if (!valid_utf8(body)) return text(400, "ref must be plain text");
      const std::string_view ref = unicode::trim(body);
      if (!commands::git::is_commit_hash(ref)) return text(400, "ref must be a 64-hex commit hash");
      const bool conditional = has_preconditions(header);
      // A condition that fails already is answered without the lock: the answer holds for the ref
      // as it was read, the refused PUT waits for no other writer, and it creates nothing (an
      // agent that had no folder still has none).
      if (conditional) {
        auto current = read_at(config_.root, ref_place(agent), *root_link_);
        if (found_nothing(current) && root_missing(root())) return root_gone("write");
        if (auto refused = refusal(header, current)) return refused;
      }
      if (root_missing(root())) return root_gone("write");
      auto heads = agent_folder(root(), agent, "refs/heads", true);
      if (!heads.ok()) return text(500, fmt::format("write: {}", file_text(heads.error())));
      // Held from the compare to the rename, so two pushes from one head never both succeed,
      // whether the other comes through this process, another server on this root, or the folder.
      auto lock = heads->lock("main.lock", lock_wait);
      if (!lock.ok()) {
        if (lock.error().code() == ErrorCode::kBusy) return std::nullopt;
        // The lock file by its place below the root: answers never show our paths.
        return text(500, fmt::format("lock: agents/{}/refs/heads/main.lock: {}", agent,
                                     os_text(lock.error())));
      }
      if (conditional) {
        if (auto refused = refusal(header, read_ref_in(*heads, agent))) return refused;
      }
      if (!write_atomic(*heads, "main", ref, &error)) {
        return text(500, fmt::format("write: {}", error));
      }
      return empty(204);
    }
    case RouteKind::kGetObject: {
      if (!valid_agent_id(agent)) return text(400, "bad agent id");
      if (!valid_object_name(hash)) return text(400, "bad object hash");
      auto bytes =
          read_at(config_.root,
                  {fs::path(fmt::format("agents/{}/objects/{}", agent, hash)), kMaxObjectBody},
                  *root_link_);
      if (found_nothing(bytes) && root_absent()) {
        res = root_gone("read");
        break;
      }
      res = read_reply(std::move(bytes), "object not found", "application/octet-stream", false);
      break;
    }
    case RouteKind::kPutObject: {
      if (!valid_agent_id(agent)) return text(400, "bad agent id");
      if (!valid_object_name(hash)) return text(400, "bad object hash");
      if (!valid_utf8(body)) return text(400, "object must be UTF-8 text");
      if (body.empty()) return text(400, "empty object");
      std::string_view first = std::string_view(body).substr(0, body.find('\n'));
      if (!first.empty() && first.back() == '\r' && body.find('\n') != std::string::npos) {
        first.remove_suffix(1);
      }
      auto meta = net::parse_strict_json(first);
      if (!meta.ok()) return text(400, "first line must be the meta JSON");
      const auto it = meta->is_object() ? meta->find("hash") : meta->end();
      if (it == meta->end() || !it->is_string() || it->get<std::string>() != hash) {
        return text(400, "meta.hash does not match the object name");
      }
      if (root_missing(root())) return root_gone("write");
      auto objects = agent_folder(root(), agent, "objects", true);
      if (!objects.ok()) return text(500, fmt::format("write: {}", file_text(objects.error())));
      if (!write_atomic(*objects, hash, body, &error)) {
        return text(500, fmt::format("write: {}", error));
      }
      return empty(201);
    }
  }
  if (route.head) return headless(std::move(res));
  return res;
}

}  // namespace tarnwick::cli::server::sync

namespace tarnwick::cli::http_auth {

server::sync::Response unauthorized_response(unsigned status, std::string_view name,
                                             std::string_view value, std::string_view body) {
  for (unsigned char c : value) {
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) {
      return server::sync::text(500, "failed to parse header value");
    }
  }
  server::sync::Response res = server::sync::text(status, body);
  res.set(server::sync::bsv(name), server::sync::bsv(value));
  return res;
}

}  // namespace tarnwick::cli::http_auth
