/*
 * Implements the cloud command against a sync server's agent endpoints: register an agent and save
 * its returned token as a local remote, list the agents, or revoke an agent's token and drop its
 * local remote. Flags and positional arguments are read in one loop, with the subcommand as the
 * first positional. Every request goes through call, which attaches a bearer token from the
 * environment and caps the reply size, and JSON replies are parsed by decode. register and revoke
 * change the remotes file in the state directory only after the server answers with a 2xx status.
 */
#include <fmt/format.h>

#include <cstdlib>

#include "cli/commands/git/remote.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/commands/git/sync.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "cli/server/sync/agent_id.hpp"
#include "core/net/request.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::git {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kUsage =
    "Usage: tarnwick cloud register <agent_id> <server-url> [--db P]\n"
    "       tarnwick cloud list <server-url> [--db P]\n"
    "       tarnwick cloud revoke <agent_id> <server-url> [--db P]";
// 1u << 20 is 1,048,576 bytes, the 1 MiB named in the too-large error below.
constexpr size_t kMaxReply = 1u << 20;

Error arg_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

// A non-blank TARNWICK_ADMIN_TOKEN, trimmed, takes precedence. An unset or whitespace-only value
// falls back to env_bearer_token.
std::optional<std::string> admin_token() {
  const char* v = std::getenv("TARNWICK_ADMIN_TOKEN");
  if (v != nullptr) {
    const std::string_view trimmed = unicode::trim(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return env_bearer_token();
}

// A transport failure is wrapped as unreachable, and a reply over the cap is a parse error rather
// than a truncated body.
Result<net::Response> call(std::string method, std::string url,
                           const std::optional<std::string>& token) {
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.bearer = token;
  // POST is sent with an explicit empty body; GET and DELETE carry none.
  if (request.method == "POST") request.body = std::string();
  request.max_body = kMaxReply;
  auto response = net::send(request);
  if (!response.ok()) return std::move(response).error().wrap("sync server unreachable");
  if (response->too_large) return Error(ErrorCode::kParse, "server reply exceeds 1 MiB");
  return response;
}

Result<json> decode(const std::string& body) {
  try {
    // json::parse throws on malformed input, and the exception becomes a kParse error carrying its
    // message.
    return json::parse(body);
  } catch (const json::exception& e) {
    return Error(ErrorCode::kParse, fmt::format("error decoding response body: {}", e.what()));
  }
}

// Any 2xx status counts as success, so 201 and 204 pass while 301 and 404 fail.
bool ok_status(long s) { return s >= 200 && s <= 299; }

}  // namespace

CommandResult cloud(const Args& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> db;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--db") {
      if (i + 1 >= args.size()) return arg_error("--db requires a path");
      db = args[++i];
    } else if (options::looks_like_flag(a)) {
      return arg_error(fmt::format("unknown flag: {}\n{}", a, kUsage));
    } else {
      pos.push_back(a);
    }
  }
  // The state path and token are resolved before the subcommand is checked. Flags may appear
  // anywhere, and every non-flag argument is positional.
  const fs::path state = state_dir(db ? *db : cli::db_path());
  const std::optional<std::string> token = admin_token();
  if (pos.empty()) return arg_error(std::string(kUsage));
  const std::string& sub = pos[0];
  // Trailing slashes are stripped so that joined paths get a single slash: `srv//` becomes `srv`,
  // and a URL made only of slashes becomes empty.
  auto server_url = [](std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  };
  auto warn = [&](const std::string& url) {
    warn_plain_http(ServerRemote{url, token}, err);
  };
  if (sub == "register") {
    if (pos.size() < 3) {
      return arg_error(fmt::format("Usage: tarnwick cloud register <agent_id> <server-url>\n{}",
                                   kUsage));
    }
    const std::string& agent = pos[1];
    // The agent id is checked before any request, because it is spliced into the request path and
    // used as the remotes key.
    if (!server::sync::valid_agent_id(agent)) {
      return arg_error(fmt::format("invalid agent id: {}", agent));
    }
    TW_TRY(require_utf8(pos[2], "server URL"));
    const std::string url = server_url(pos[2]);
    warn(url);
    TW_ASSIGN_OR_RETURN(auto r, call("POST", fmt::format("{}/agents/{}/register", url, agent),
                                     token));
    if (!ok_status(r.status)) {
      return Error(ErrorCode::kHttp,
                   fmt::format("register failed \u2192 HTTP {}: {} (server needs "
                               "TARNWICK_ADMIN_TOKEN to mint tokens)",
                               r.status, error_body_summary(r.body)));
    }
    TW_ASSIGN_OR_RETURN(json reply, decode(r.body));
    // A 2xx reply still fails unless it is an object with a string token, and in that case nothing
    // is written locally.
    if (!reply.is_object() || !reply.contains("token") || !reply["token"].is_string()) {
      return Error(ErrorCode::kParse, "register response missing token");
    }
    // The state directory is created only after the server issued a token. An existing remote with
    // the same agent id is overwritten.
    TW_TRY(init_state_dir(state));
    TW_ASSIGN_OR_RETURN(json file, read_remotes_file(state));
    TW_ASSIGN_OR_RETURN(json * remotes, remotes_member(file));
    (*remotes)[agent] = json{{"url", fmt::format("{}/agents/{}", url, agent)},
                             {"token", reply["token"]}};
    TW_TRY(write_remotes_file(state, file));
    // rotated is reported true only for a JSON true, not for other truthy values.
    const bool rotated = reply.contains("rotated") && reply["rotated"] == json(true);
    out << fmt::format(
        "registered agent '{}' \u2192 {}/agents/{} (token saved; rotated: {})\n", agent, url,
        agent, rotated ? "true" : "false");
    out << fmt::format("  now: commit -m \u2026 && push {}\n", agent);
    return 0;
  }
  if (sub == "list") {
    if (pos.size() < 2) {
      return arg_error(fmt::format("Usage: tarnwick cloud list <server-url>\n{}", kUsage));
    }
    const std::string url = server_url(pos[1]);
    warn(url);
    TW_ASSIGN_OR_RETURN(auto r, call("GET", url + "/agents", token));
    if (!ok_status(r.status)) {
      return Error(ErrorCode::kHttp, fmt::format("list failed \u2192 HTTP {}: {}", r.status,
                                                 error_body_summary(r.body)));
    }
    TW_ASSIGN_OR_RETURN(json reply, decode(r.body));
    // A reply with no agents member, a non-array value or an empty array is reported as no agents,
    // not as an error.
    const json* agents = reply.is_object() && reply.contains("agents") ? &reply["agents"] : nullptr;
    if (agents == nullptr || !agents->is_array() || agents->empty()) {
      out << fmt::format("(no agents registered on {})\n", url);
      return 0;
    }
    out << fmt::format("agents on {}:\n", url);
    for (const auto& e : *agents) {
      // Entries that are not objects or lack a string agent_id print as `?`, and has_token must be
      // exactly true to count as provisioned.
      std::string id = "?";
      bool has = false;
      if (e.is_object()) {
        if (e.contains("agent_id") && e["agent_id"].is_string()) id = e["agent_id"];
        has = e.contains("has_token") && e["has_token"] == json(true);
      }
      out << fmt::format("  {} (token: {})\n", terminal_text::visible(id),
                         has ? "provisioned" : "none");
    }
    return 0;
  }
  if (sub == "revoke") {
    if (pos.size() < 3) {
      return arg_error(fmt::format("Usage: tarnwick cloud revoke <agent_id> <server-url>\n{}",
                                   kUsage));
    }
    const std::string& agent = pos[1];
    if (!server::sync::valid_agent_id(agent)) {
      return arg_error(fmt::format("invalid agent id: {}", agent));
    }
    const std::string url = server_url(pos[2]);
    warn(url);
    TW_ASSIGN_OR_RETURN(auto r, call("DELETE", fmt::format("{}/agents/{}/token", url, agent),
                                     token));
    if (!ok_status(r.status)) {
      return Error(ErrorCode::kHttp, fmt::format("revoke failed \u2192 HTTP {}: {}", r.status,
                                                 error_body_summary(r.body)));
    }
    // The local remote is dropped only after the server accepted the revoke. If there was no such
    // entry, the file is still rewritten unchanged.
    TW_ASSIGN_OR_RETURN(json file, read_remotes_file(state));
    if (file.is_object() && file.contains("remotes") && file["remotes"].is_object()) {
      file["remotes"].erase(agent);
    }
    TW_TRY(init_state_dir(state));
    TW_TRY(write_remotes_file(state, file));
    out << fmt::format("revoked token for agent '{}' and dropped the local remote\n", agent);
    return 0;
  }
  return arg_error(
      fmt::format("unknown cloud subcommand: {} (register|list|revoke)\n{}", sub, kUsage));
}

}  // namespace tarnwick::cli::commands::git
