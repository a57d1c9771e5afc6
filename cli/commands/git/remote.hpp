// Remotes of a snapshot history: the remotes file of the state folder (config.json), resolving a
// remote argument to a folder or a sync-server place, the four transfers of refs and objects, and
// the `remote` command. Everything a remote sends is untrusted: hashes are checked before they
// enter a path or URL, downloads are capped as they arrive, folder remotes open regular files
// only and follow no link below the remote folder. Runs on the calling thread, one request at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/commands/command.hpp"
#include "cli/commands/git/state.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::git {

inline constexpr size_t kMaxRemoteRef = 4096;
inline constexpr size_t kMaxRemoteObject = 64u << 20;

// The largest object a remote hands back: kMaxRemoteObject unless a test set another. A folder
// remote takes no larger object on push, since nothing could pull or clone it from there.
size_t max_remote_object();
// Sets max_remote_object() for the whole process (0: back to kMaxRemoteObject). Tests only.
void set_max_remote_object_for_testing(size_t bytes);
// "64 MiB" for whole mebibytes, else "{} bytes".
std::string size_text(uint64_t bytes);

// The body of a sync server's 404 for the ref of an agent that has pushed nothing yet. Every 404 on
// the ref is an empty remote; one with another body (a plain file host's, a proxy's page, or an
// address that is no agent's history) also brings help for an address that may be wrong.
inline constexpr std::string_view kNoRefYet = "remote is empty (no ref yet)";

// The text a push fails with when the remote head is not the one it started from.
inline constexpr std::string_view kHeadMoved =
    "remote head moved during push; pull and push again";

// The places where a test may hold a push (util::test_point): after it read the remote head;
// before its ref write (a folder remote's before it takes the lock, a sync server's after the head
// was checked again); and for a sync server after the write, before the read-back.
inline constexpr std::string_view kPushHeadRead = "push head read";
inline constexpr std::string_view kPushBeforeRefWrite = "push before ref write";
inline constexpr std::string_view kPushAfterRefWrite = "push after ref write";

struct FolderRemote {
  std::filesystem::path path;
};
struct ServerRemote {
  std::string url;  // no trailing "/"
  std::optional<std::string> token;
};
using Remote = std::variant<FolderRemote, ServerRemote>;

// The remotes file: a missing file is an empty object. A file that cannot be read is an error,
// and so is one that is not valid JSON ("remotes file {} is not valid JSON (line {}, column
// {})"), so that a damaged file is never overwritten by a command that edits it.
[[nodiscard]] Result<nlohmann::json> read_remotes_file(const std::filesystem::path& state);
// Pretty-printed, members in byte order, through atomic_write (0600).
[[nodiscard]] Status write_remotes_file(const std::filesystem::path& state,
                                        const nlohmann::json& value);
// The `remotes` object to edit: created when missing or null; any other non-object is an error.
[[nodiscard]] Result<nlohmann::json*> remotes_member(nlohmann::json& file);

std::map<std::string, std::string> remote_urls(const nlohmann::json& file);
struct RemoteEntry {
  std::string url;
  std::optional<std::string> token;
};
std::optional<RemoteEntry> lookup_remote(const nlohmann::json& file, std::string_view name);

bool looks_like_path(std::string_view text);
std::optional<std::string> env_bearer_token();
Remote make_remote(std::string_view location, std::optional<std::string> token);
[[nodiscard]] Result<Remote> resolve_remote(const std::filesystem::path& state,
                                            const std::optional<std::string>& argument);
// A remote's URL or folder path is saved in the remotes file only as UTF-8 (JSON holds no other
// bytes): else "remote URL is not valid UTF-8" or "remote path is not valid UTF-8". Such a folder
// is still reached when its path is given to push or pull.
[[nodiscard]] Status require_storable_place(std::string_view location);
std::string remote_display(const Remote& remote);

// "warning: sending a bearer token over plain http to {host}" when the remote would send its
// token unencrypted to a host other than this machine.
void warn_plain_http(const Remote& remote, std::ostream& err);

// Fails with kNotFound "remote folder does not exist: <path>" for a folder remote whose folder is
// not there (a mistyped path, a volume not mounted): a pull or clone from it has nothing to read,
// where a push makes it. Ok for a server remote, and for a folder that is there or that cannot be
// looked at (its read then says why).
[[nodiscard]] Status require_remote_folder(const Remote& remote);

// The remote's head: nothing when it has none. A ref that is not 64 lower-case hex digits is
// "remote ref is not a commit hash"; an unreadable one is an error, never "no head".
[[nodiscard]] Result<std::optional<std::string>> get_remote_ref(const Remote& remote);

struct RemoteRef {
  std::optional<std::string> head;
  // An HTTP remote answered 404 without a sync server's own text: the message that says the
  // remote is empty adds address_hint(), as the address may be wrong.
  bool unknown_not_found = false;
};
// get_remote_ref, with what the message of an empty remote needs.
[[nodiscard]] Result<RemoteRef> read_remote_ref(const Remote& remote);

// "if <subject> is meant to be an agent on a sync server: an agent's address on a sync server has
// the form <server>/agents/<name>, here <url's server>/agents/<name>", the subject being the URL
// unless given. The server's part of the URL is its path up to an "/agents" segment or a final
// "/mcp", so a proxy's prefix is kept.
std::string address_hint(std::string_view url, std::string_view subject = {});
// Moves the remote head to `hash` only while it is still `expected` (the head read before the
// push began; nothing for a remote without one), else fails with kHeadMoved. A folder remote
// compares and writes under an exclusive lock on refs/heads/main.lock, which every push to it
// takes. A sync server is asked to compare and set (If-Match with `expected`, If-None-Match: *
// without one; its 412 is kHeadMoved); its ref is also read before the write and read back after
// it, so a server that ignores the condition still tells a push that lost the race.
[[nodiscard]] Status put_remote_ref(const Remote& remote, const std::string& hash,
                                    const std::optional<std::string>& expected);
[[nodiscard]] Result<std::string> get_remote_object(const Remote& remote, const std::string& hash);
// An upload answered 404 ("PUT object → HTTP 404: …", and the ref's alike) adds address_hint().
[[nodiscard]] Status put_remote_object(const Remote& remote, const std::string& hash,
                                       std::string_view object);
// Downloads and verifies one commit.
[[nodiscard]] Result<Commit> fetch_remote_commit(const Remote& remote, const std::string& hash);

// The first 200 characters of an error body, or "(empty body)".
std::string error_body_summary(std::string_view body);

// `remote add <name> <path|url> | list | remove <name> [--db P]`.
CommandResult remote(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::git
