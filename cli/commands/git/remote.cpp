/*
 * Finds remotes, reads and writes their refs and objects, and runs the `remote` command that edits
 * the list of remotes. A remote is either a folder, reached through Folder so that no link below
 * its root is followed, or a sync server spoken to over HTTP with an optional bearer token. The
 * list is JSON in config.json in the state folder: read_remotes_file, remotes_member and
 * write_remotes_file load it, shape it and save it, and resolve_remote picks a remote from it by
 * name, or takes the argument as a URL or a path. A ref write first compares the remote's head
 * with the one expected and answers the head-moved error when they differ.
 */
#include "cli/commands/git/remote.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "cli/commands/git/files.hpp"
#include "cli/commands/git/folder.hpp"
#include "cli/lib.hpp"
#include "core/net/request.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/test_point.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kUsage =
    "Usage: tarnwick remote add <name> <path|url> | list | remove <name>";

// substr clamps to the length of s, so a shorter s simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_url(std::string_view s) { return starts_with(s, "http://") || starts_with(s, "https://"); }

Error arg_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

// Line and column (1-based) of byte offset `pos` of `text`.
std::pair<size_t, size_t> line_column(std::string_view text, size_t pos) {
  // An offset past the end is clamped to it, so the place of the end is given.
  pos = std::min(pos, text.size());
  size_t line = 1;
  size_t column = 1;
  // Columns count bytes, not characters: a two-byte "é" moves the column on by two.
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Each request carries the remote's token as bearer and caps the reply body at max_body. Only a
// server that cannot be reached becomes an error here; every HTTP status is returned for the
// caller to judge.
Result<net::Response> send(const ServerRemote& remote, std::string method, std::string url,
                           std::optional<std::string> body, size_t max_body,
                           std::vector<std::string> headers = {}) {
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.bearer = remote.token;
  request.body = std::move(body);
  request.max_body = max_body;
  request.headers = std::move(headers);
  auto response = net::send(request);
  if (!response.ok()) return std::move(response).error().wrap("sync server unreachable");
  return response;
}

Error status_error(std::string_view what, const net::Response& response) {
  // The body is shown through error_body_summary, at most 200 characters.
  return Error(ErrorCode::kHttp, fmt::format("{} \u2192 HTTP {}: {}", what, response.status,
                                             error_body_summary(response.body)));
}

// An upload answered 404 went to a place that takes none: most likely an address that is no
// agent's on a sync server.
Error upload_error(std::string_view what, const ServerRemote& remote,
                   const net::Response& response) {
  Error e = status_error(what, response);
  // Any other status keeps the plain message; only a 404 gains the hint about an agent's address.
  if (response.status != 404) return e;
  return Error(ErrorCode::kHttp, fmt::format("{}; {}", e.message(), address_hint(remote.url)));
}

// "<server>/agents/<name>" for an address that may name no agent: its path up to an "/agents"
// segment or a final "/mcp" (the server's other routes) is taken for the server's own, so an
// address under a proxy's prefix keeps the prefix.
std::string agent_address_form(std::string_view url) {
  const size_t scheme = url.find("://");
  // With no scheme, the first slash anywhere starts the path.
  const size_t path_at = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  std::string_view base = url.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? "" : url.substr(path_at);
  // Query and fragment are dropped before the path is looked at.
  path = path.substr(0, path.find_first_of("?#"));
  if (const size_t agents = (std::string(path) + "/").find("/agents/");
      agents != std::string::npos) {
    path = path.substr(0, agents);
  } else if (path.size() >= 4 && path.substr(path.size() - 4) == "/mcp") {
    path.remove_suffix(4);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return fmt::format("{}{}/agents/<name>", base, path);
}

Result<std::optional<std::string>> checked_ref(std::string_view text) {
  // Whitespace around the text, such as the newline a file ends with, is trimmed; an empty ref
  // means no head, and anything else must be a canonical hash.
  const std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return std::optional<std::string>();
  if (!is_canonical_hash(trimmed)) return Error(ErrorCode::kParse, "remote ref is not a commit hash");
  return std::optional<std::string>(std::string(trimmed));
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    // decode_next gives kReplacement both for bytes that do not decode and for a real encoded
    // U+FFFD; the byte comparison lets the real one through, so only undecodable input fails.
    if (unicode::decode_next(s, i) == unicode::kReplacement && s.substr(at, 3) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

// Atomic so that set_max_remote_object_for_testing can change the limit for the whole process
// while other threads read it.
std::atomic<size_t> g_max_remote_object{kMaxRemoteObject};

// How long a push waits for another push's hold on a folder remote's ref: that hold covers one
// read and one small write.
constexpr std::chrono::milliseconds kRefLockWait{30000};

// Answered when the remote's head is not the one the push expected, whether found before its write
// or after it.
Error head_moved() { return Error(ErrorCode::kAlreadyExists, std::string(kHeadMoved)); }

Error too_large(const std::string& hash) {
  // The message names the limit in force, so a limit set by a test shows in it.
  return Error(ErrorCode::kParse, fmt::format("remote object {:.8} exceeds {}", hash,
                                              size_text(max_remote_object())));
}

// A folder of a folder remote: its own path is followed as given, and nothing below it that is
// a link, so that no one who may write there can point a push or a pull elsewhere.
Result<Folder> remote_folder(const FolderRemote& remote, std::string_view relative, bool create) {
  TW_ASSIGN_OR_RETURN(Folder top, Folder::open_root(remote.path, create));
  // The relative path is opened component by component, none followed if it is a link; with
  // create, missing folders are made, the root's included.
  return top.open(std::string(relative), create);
}

// The head in a folder remote's refs/heads: nothing when it has none.
Result<std::optional<std::string>> read_folder_ref(const Folder& heads) {
  // With the limit, read() returns at most one byte more than kMaxRemoteRef, which the size check
  // below turns into an error.
  auto text = heads.read("main", kMaxRemoteRef);
  if (!text.ok()) {
    // A missing ref file means no head, not an error.
    if (text.error().code() == ErrorCode::kNotFound) return std::optional<std::string>();
    return std::move(text).error().wrap("cannot read the remote ref");
  }
  if (text->size() > kMaxRemoteRef) return Error(ErrorCode::kParse, "remote ref exceeds 4 KiB");
  // Bytes that are not UTF-8 are refused in the same words as a text that is no hash, before
  // trimming looks at them.
  if (!valid_utf8(*text)) return Error(ErrorCode::kParse, "remote ref is not a commit hash");
  return checked_ref(*text);
}

}  // namespace

size_t max_remote_object() { return g_max_remote_object.load(std::memory_order_relaxed); }

void set_max_remote_object_for_testing(size_t bytes) {
  // 0 restores the default, so a test can undo its own setting.
  g_max_remote_object.store(bytes == 0 ? kMaxRemoteObject : bytes, std::memory_order_relaxed);
}

std::string size_text(uint64_t bytes) {
  // Whole mebibytes print as MiB, e.g. 8388608 as "8 MiB"; zero and every other size print in
  // bytes, e.g. 1000 as "1000 bytes".
  if (bytes != 0 && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

Result<json> read_remotes_file(const fs::path& state) {
  const fs::path file = state / "config.json";
  auto text = read_file(file);
  if (!text.ok()) {
    // No file yet means no remotes: an empty object.
    if (text.error().code() == ErrorCode::kNotFound) return json::object();
    return std::move(text).error().wrap(fmt::format("cannot read remotes file {}", file.string()));
  }
  try {
    return json::parse(*text);
  } catch (const json::parse_error& e) {
    // The message would quote the offending tokens (a token, possibly); only the place is named.
    const auto [line, column] = line_column(*text, e.byte > 0 ? e.byte - 1 : 0);
    return Error(ErrorCode::kParse, fmt::format("remotes file {} is not valid JSON (line {}, "
                                                "column {})",
                                                file.string(), line, column));
  }
}

Status write_remotes_file(const fs::path& state, const json& value) {
  // Indented by two spaces; strings that are not valid UTF-8 are written with replacement
  // characters instead of making the dump throw.
  return atomic_write(state / "config.json",
                      value.dump(2, ' ', false, json::error_handler_t::replace));
}

// A null file (a parsed "null") becomes an empty object and a missing `remotes` member is created,
// so the caller always gets an object it can insert into; a member of any other type is an error
// rather than being overwritten.
Result<json*> remotes_member(json& file) {
  if (file.is_null()) file = json::object();
  if (!file.is_object()) {
    return Error(ErrorCode::kParse, "remotes file is not a JSON object; fix or remove it first");
  }
  json& remotes = file["remotes"];
  if (remotes.is_null()) remotes = json::object();
  if (!remotes.is_object()) {
    return Error(ErrorCode::kParse,
                 "remotes file member `remotes` is not an object; fix or remove it first");
  }
  // The pointer is into `file` and is valid only while `file` lives.
  return &remotes;
}

// Entries that are not objects or have no string url are skipped rather than failing; std::map
// returns the names sorted, so list prints them in that order.
std::map<std::string, std::string> remote_urls(const json& file) {
  std::map<std::string, std::string> out;
  if (!file.is_object()) return out;
  auto it = file.find("remotes");
  if (it == file.end() || !it->is_object()) return out;
  for (const auto& [name, entry] : it->items()) {
    if (!entry.is_object()) continue;
    auto url = entry.find("url");
    if (url != entry.end() && url->is_string()) out.emplace(name, url->get<std::string>());
  }
  return out;
}

// Any level of the wrong type gives nullopt, so a damaged entry reads as no remote of that name; a
// token that is not a string is ignored.
std::optional<RemoteEntry> lookup_remote(const json& file, std::string_view name) {
  if (!file.is_object()) return std::nullopt;
  auto it = file.find("remotes");
  if (it == file.end() || !it->is_object()) return std::nullopt;
  auto entry = it->find(std::string(name));
  if (entry == it->end() || !entry->is_object()) return std::nullopt;
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) return std::nullopt;
  RemoteEntry out{url->get<std::string>(), std::nullopt};
  auto token = entry->find("token");
  if (token != entry->end() && token->is_string()) out.token = token->get<std::string>();
  return out;
}

bool looks_like_path(std::string_view text) {
  if (is_url(text)) return false;
  if (starts_with(text, "file://")) return true;
  if (text.find('/') != std::string_view::npos) return true;
  if (text == "." || text == ".." || starts_with(text, "~")) return true;
  if (text.empty()) return false;
  std::error_code ec;
  // Only a bare name reaches the disk: "origin" is a path only if something of that name exists in
  // the working directory.
  return fs::exists(fs::path(std::string(text)), ec);
}

std::optional<std::string> env_bearer_token() {
  // A variable that is unset, not UTF-8 or only whitespace gives no token; any other is used
  // trimmed.
  const char* v = std::getenv("TARNWICK_HTTP_AUTH_TOKEN");
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  const std::string_view trimmed = unicode::trim(v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Remote make_remote(std::string_view location, std::optional<std::string> token) {
  if (is_url(location)) {
    std::string url(location);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return ServerRemote{std::move(url), token ? std::move(token) : env_bearer_token()};
  }
  std::string path(location);
  if (starts_with(path, "file://")) path.erase(0, 7);
  // Only a leading "~/" is expanded, from HOME when it is set and UTF-8 and from "." otherwise:
  // "~/r" with HOME "/home/u" becomes "/home/u/r". "~name" stays as written.
  if (path.size() >= 2 && starts_with(path, "~/")) {
    const char* home = std::getenv("HOME");
    path = std::string(home != nullptr && valid_utf8(home) ? home : ".") + path.substr(1);
  }
  return FolderRemote{fs::path(path)};
}

Result<Remote> resolve_remote(const fs::path& state, const std::optional<std::string>& argument) {
  TW_ASSIGN_OR_RETURN(json file, read_remotes_file(state));
  if (!argument) {
    // With no argument, the remote named origin is the only one taken.
    if (auto entry = lookup_remote(file, "origin")) return make_remote(entry->url, entry->token);
    return arg_error(
        "no remote named 'origin' configured (remote add origin <path|url> or pass one)");
  }
  const std::string& arg = *argument;
  // A configured name wins over a path or URL of the same text; only an unknown name is tried as
  // one of those.
  if (auto entry = lookup_remote(file, arg)) return make_remote(entry->url, entry->token);
  if (is_url(arg) || looks_like_path(arg)) return make_remote(arg, std::nullopt);
  // The configured names, sorted, go into the error to help the user choose.
  std::string names;
  for (const auto& [name, url] : remote_urls(file)) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return arg_error(fmt::format(
      "'{}' is neither a configured remote ({}) nor a path/URL \u2014 run `cloud register {} "
      "<server-url>` first",
      arg, names, arg));
}

Status require_storable_place(std::string_view location) {
  return require_utf8(location, is_url(location) ? "remote URL" : "remote path");
}

std::string remote_display(const Remote& remote) {
  if (const auto* f = std::get_if<FolderRemote>(&remote)) return f->path.string();
  return std::get<ServerRemote>(remote).url;
}

void warn_plain_http(const Remote& remote, std::ostream& err) {
  const auto* s = std::get_if<ServerRemote>(&remote);
  if (s == nullptr || !s->token || !starts_with(s->url, "http://")) return;
  std::string_view rest = std::string_view(s->url).substr(7);
  // Path, query and fragment are cut off, then the userinfo up to the last '@'.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (starts_with(host, "[")) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() - 1
                                                                   : host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "127.0.0.1" || host == "::1" || host == "localhost") return;
  err << "warning: sending a bearer token over plain http to " << host << "\n";
}

Status require_remote_folder(const Remote& remote) {
  const auto* f = std::get_if<FolderRemote>(&remote);
  if (f == nullptr) return ok_status();
  // The root is only reached, never made, and is named by its own path; any error but kNotFound
  // passes here and is left to the operation that follows.
  auto top = Folder::reach_root(f->path, /*create=*/false, f->path);
  if (top.ok() || top.error().code() != ErrorCode::kNotFound) return ok_status();
  return Error(ErrorCode::kNotFound,
               fmt::format("remote folder does not exist: {}", f->path.string()));
}

std::string address_hint(std::string_view url, std::string_view subject) {
  return fmt::format(
      "if {} is meant to be an agent on a sync server: an agent's address on a sync server has "
      "the form <server>/agents/<name>, here {}",
      subject.empty() ? url : subject, agent_address_form(url));
}

Result<RemoteRef> read_remote_ref(const Remote& remote) {
  RemoteRef out;
  if (const auto* f = std::get_if<FolderRemote>(&remote)) {
    auto heads = remote_folder(*f, "refs/heads", /*create=*/false);
    if (!heads.ok()) {
      // With no refs/heads folder, a folder remote has no head yet.
      if (heads.error().code() == ErrorCode::kNotFound) return out;
      return std::move(heads).error().wrap("cannot read the remote ref");
    }
    TW_ASSIGN_OR_RETURN(out.head, read_folder_ref(*heads));
    return out;
  }
  const auto& s = std::get<ServerRemote>(remote);
  TW_ASSIGN_OR_RETURN(auto response,
                      send(s, "GET", s.url + "/refs/heads/main", std::nullopt, kMaxRemoteRef));
  // The reply body is capped at kMaxRemoteRef, and a longer one is flagged too_large rather than
  // returned.
  if (response.too_large) return Error(ErrorCode::kParse, "remote ref exceeds 4 KiB");
  if (response.status == 200) {
    if (!valid_utf8(response.body)) return Error(ErrorCode::kParse, "remote ref is not a commit hash");
    TW_ASSIGN_OR_RETURN(out.head, checked_ref(response.body));
    return out;
  }
  // Any host that serves the files is a remote, and its 404 for the ref is an empty one, whatever
  // page comes with it. Only a sync server's own text says the address surely names an agent.
  if (response.status == 404) {
    // unknown_not_found is set unless the trimmed 404 body is exactly the sync server's kNoRefYet
    // text.
    out.unknown_not_found = unicode::trim(response.body) != kNoRefYet;
    return out;
  }
  return status_error("GET refs", response);
}

Result<std::optional<std::string>> get_remote_ref(const Remote& remote) {
  TW_ASSIGN_OR_RETURN(RemoteRef ref, read_remote_ref(remote));
  return std::move(ref.head);
}

Status put_remote_ref(const Remote& remote, const std::string& hash,
                      const std::optional<std::string>& expected) {
  if (const auto* f = std::get_if<FolderRemote>(&remote)) {
    util::test_point(kPushBeforeRefWrite);
    auto heads = remote_folder(*f, "refs/heads", /*create=*/true);
    if (!heads.ok()) return std::move(heads).error().wrap("cannot create the remote ref folder");
    // Folder pushes take turns through main.lock in refs/heads, and the compare and the write both
    // happen while it is held, so two of them cannot both pass the check.
    auto lock = heads->lock("main.lock", kRefLockWait);
    if (!lock.ok()) return std::move(lock).error().wrap("cannot lock the remote ref");
    TW_ASSIGN_OR_RETURN(auto current, read_folder_ref(*heads));
    // No ref matches only an expected of no ref, and a hash matches only the same hash.
    if (current != expected) return head_moved();
    // write() goes through a temporary file renamed into place, so a reader sees the old hash or
    // the new one whole.
    return heads->write("main", {hash}, 0600);
  }
  // The server replaces the ref only while it still names `expected` (412 otherwise). A server
  // that ignores the condition is still checked before the write and read back after it, so a
  // push that lost a race there is told so too.
  const auto& s = std::get<ServerRemote>(remote);
  TW_ASSIGN_OR_RETURN(auto before, get_remote_ref(remote));
  if (before != expected) return head_moved();
  util::test_point(kPushBeforeRefWrite);
  // The expected hash is sent quoted as an ETag in If-Match; a push that expects no ref, such as
  // the first one, sends If-None-Match: * instead.
  std::string condition = expected ? "If-Match: \"" + *expected + "\"" : "If-None-Match: *";
  TW_ASSIGN_OR_RETURN(auto response, send(s, "PUT", s.url + "/refs/heads/main", hash,
                                          kMaxRemoteRef, {std::move(condition)}));
  if (response.status == 412) return head_moved();
  if (response.status < 200 || response.status > 299) return upload_error("PUT refs", s, response);
  util::test_point(kPushAfterRefWrite);
  // Read back: another push landing between the PUT and this read also shows up as a moved head.
  TW_ASSIGN_OR_RETURN(auto after, get_remote_ref(remote));
  if (after != std::optional<std::string>(hash)) return head_moved();
  return ok_status();
}

Result<std::string> get_remote_object(const Remote& remote, const std::string& hash) {
  // The hash is checked before it is used as a file name or in a URL.
  if (!is_canonical_hash(hash)) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("invalid commit hash: {}", hash));
  }
  const auto not_found = [&] {
    return fmt::format("commit {:.8} not found on remote (pull first?)", hash);
  };
  if (const auto* f = std::get_if<FolderRemote>(&remote)) {
    auto objects = remote_folder(*f, "objects", /*create=*/false);
    if (!objects.ok()) return std::move(objects).error().wrap(not_found());
    // read() stops at the limit plus one byte, so a file over the limit is never read whole and
    // the size check below catches it.
    auto text = objects->read(hash, max_remote_object());
    if (!text.ok()) return std::move(text).error().wrap(not_found());
    if (text->size() > max_remote_object()) return too_large(hash);
    return text;
  }
  const auto& s = std::get<ServerRemote>(remote);
  TW_ASSIGN_OR_RETURN(auto response, send(s, "GET", s.url + "/objects/" + hash, std::nullopt,
                                          max_remote_object()));
  // The request caps the HTTP body at the same limit.
  if (response.too_large) return too_large(hash);
  if (response.status == 200) return std::move(response.body);
  if (response.status == 404) return Error(ErrorCode::kNotFound, not_found());
  return status_error("GET object", response);
}

Status put_remote_object(const Remote& remote, const std::string& hash, std::string_view object) {
  if (!is_canonical_hash(hash)) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("invalid commit hash: {}", hash));
  }
  if (const auto* f = std::get_if<FolderRemote>(&remote)) {
    TW_ASSIGN_OR_RETURN(Folder objects, remote_folder(*f, "objects", /*create=*/true));
    // Objects are written with mode 0600, through a temporary file renamed within the folder.
    return objects.write(hash, {object}, 0600);
  }
  const auto& s = std::get<ServerRemote>(remote);
  // Only the reply is capped, at kMaxRemoteRef; the object itself is sent whole.
  TW_ASSIGN_OR_RETURN(auto response, send(s, "PUT", s.url + "/objects/" + hash,
                                          std::string(object), kMaxRemoteRef));
  if (response.status >= 200 && response.status <= 299) return ok_status();
  return upload_error("PUT object", s, response);
}

Result<Commit> fetch_remote_commit(const Remote& remote, const std::string& hash) {
  TW_ASSIGN_OR_RETURN(std::string text, get_remote_object(remote, hash));
  return parse_commit_object(std::move(text), hash);
}

std::string error_body_summary(std::string_view body) {
  // Bytes that are not UTF-8 are shown as U+FFFD rather than passed on.
  std::string clean;
  size_t i = 0;
  size_t chars = 0;
  // At most 200 code points are kept, counted after decoding rather than in bytes; a longer body
  // is cut with no mark.
  while (i < body.size() && chars < 200) {
    unicode::append_utf8(clean, unicode::decode_next(body, i));
    ++chars;
  }
  if (clean.empty()) return "(empty body)";
  return clean;
}

CommandResult remote(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  std::optional<std::string> db;
  std::vector<std::string> positional;
  // --db may stand anywhere; every other argument is kept as positional, in order.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--db") {
      if (i + 1 >= args.size()) return arg_error("--db requires a path");
      db = args[++i];
    } else {
      positional.push_back(args[i]);
    }
  }
  // What `add` would save is checked before the state folder is touched.
  if (positional.size() >= 3 && positional[0] == "add") {
    TW_TRY(require_utf8(positional[1], "remote name"));
    TW_TRY(require_storable_place(positional[2]));
  }
  const fs::path state = state_dir(db ? *db : cli::db_path());
  // This runs before the subcommand is checked, so even a missing or unknown subcommand gets this
  // far.
  TW_TRY(init_state_dir(state));
  if (positional.empty()) return arg_error(std::string(kUsage));
  TW_ASSIGN_OR_RETURN(json file, read_remotes_file(state));
  const std::string& sub = positional[0];
  if (sub == "list" || sub == "ls") {
    const auto urls = remote_urls(file);
    if (urls.empty()) out << "(no remotes configured)\n";
    for (const auto& [name, url] : urls) {
      // Names and URLs come from a file a user can edit; visible() keeps them from acting on the
      // terminal.
      out << terminal_text::visible(name) << "\t" << terminal_text::visible(url) << "\n";
    }
    return 0;
  }
  if (sub == "add") {
    if (positional.size() < 3) return arg_error("Usage: tarnwick remote add <name> <path|url>");
    TW_ASSIGN_OR_RETURN(json * remotes, remotes_member(file));
    (*remotes)[positional[1]] = json{{"url", positional[2]}};
    TW_TRY(write_remotes_file(state, file));
    out << fmt::format("remote {} \u2192 {}\n", positional[1], positional[2]);
    return 0;
  }
  if (sub == "remove" || sub == "rm") {
    if (positional.size() < 2) return arg_error("Usage: tarnwick remote remove <name>");
    const std::string& name = positional[1];
    // A file that is no object has no remotes, so removing from it gives the same error as an
    // unknown name.
    auto it = file.is_object() ? file.find("remotes") : file.end();
    if (it == file.end() || !it->is_object() || !it->contains(name)) {
      return arg_error(fmt::format("no remote named '{}'", name));
    }
    it->erase(name);
    TW_TRY(write_remotes_file(state, file));
    out << fmt::format("remote {} removed\n", name);
    return 0;
  }
  return arg_error(fmt::format("unknown remote subcommand: {} (add|list|remove)", sub));
}

}  // namespace tarnwick::cli::commands::git
