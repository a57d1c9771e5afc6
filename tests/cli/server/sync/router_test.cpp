/*
 * Exercises the sync server's router through its answers: agent ids, the 401 builder, the admin
 * routes, per-agent bearer checks, size limits on token, ref and object files, conditional ref
 * writes with ETags, ref locking, symbolic links below the root, and temp files left behind. Most
 * tests go through the SyncRoutesTest fixture, whose send and raw_exchange speak HTTP to a running
 * harness at harness_->port(). Others build a Router themselves and call on_header or on_body with
 * a hand-made Route and Header, to reach states whose timing a socket cannot control. Many tests
 * end by asserting temp_files is zero, so no answered write leaves a temporary behind.
 */
#include "cli/server/sync/router.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "cli/commands/git/files.hpp"
#include "cli/commands/git/state.hpp"
#include "cli/server/sync/agent_id.hpp"
#include "cli/server/sync/ref_condition.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/cli/server/sync/sync_routes_fixture.hpp"
#include "tests/core/store/store_fixture.hpp"
#include "tests/support/leftovers.hpp"
#include "tests/support/nfs_flock.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/sync_harness.hpp"
#include "tests/support/wait_child.hpp"

namespace tarnwick::cli::server::sync {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::raw_exchange;
using tarnwick::testing::raw_request;

// An id is 1 to 64 bytes long, may not be "." or "..", and may not hold a slash; "...", "-" and
// other dot or dash forms are still accepted.
TEST(AgentId, Rule) {
  EXPECT_TRUE(valid_agent_id("a"));
  EXPECT_TRUE(valid_agent_id("..."));
  EXPECT_TRUE(valid_agent_id("-"));
  EXPECT_TRUE(valid_agent_id(std::string(64, 'x')));
  EXPECT_FALSE(valid_agent_id(""));
  EXPECT_FALSE(valid_agent_id("."));
  EXPECT_FALSE(valid_agent_id(".."));
  EXPECT_FALSE(valid_agent_id(std::string(65, 'x')));
  EXPECT_FALSE(valid_agent_id("a/b"));
  // Bytes above ASCII are refused even when they form valid UTF-8.
  EXPECT_FALSE(valid_agent_id("\xc3\xa9"));
}

// A header value that cannot be set, such as one holding a line break, turns the intended 401 into
// a 500 with a plain-text reason.
TEST(UnauthorizedResponse, BuildsOrRefusesTheHeader) {
  auto ok = http_auth::unauthorized_response(401, "WWW-Authenticate", "Bearer", "no");
  EXPECT_EQ(ok.result_int(), 401u);
  EXPECT_EQ(ok["WWW-Authenticate"], "Bearer");
  EXPECT_EQ(ok[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  // The header value holds a newline, so the header is refused and the 401 becomes a 500.
  auto bad = http_auth::unauthorized_response(401, "WWW-Authenticate", "a\nb", "no");
  EXPECT_EQ(bad.result_int(), 500u);
  EXPECT_EQ(bad.body(), "failed to parse header value");
}

TEST_F(SyncRoutesTest, AdminRoutes) {
  const std::string refusal = "unauthorized: admin token required (TARNWICK_ADMIN_TOKEN)";
  // Auth is checked before the agent id: the target decodes to "..", yet each of these gets 401,
  // not 400. The cases are no header, a scheme with no token, the wrong scheme, the token one
  // character short or long, the fallback token, and a trailing 0xff byte.
  for (const std::string& auth :
       {std::string(), std::string("Bearer"), std::string("Basic admin-secret"),
        std::string("Bearer admin-secre"), std::string("Bearer admin-secrett"),
        std::string("Bearer fallback"), std::string("Bearer admin-secret\xff")}) {
    SCOPED_TRACE(auth);
    // Every refusal names Bearer in WWW-Authenticate so a client knows which scheme to retry with.
    auto a = send("POST", "/agents/%2e%2e/register", auth);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, refusal);
    EXPECT_NE(a.head.find("WWW-Authenticate: Bearer"), std::string::npos);
  }
  auto put = send("PUT", "/agents", "");
  EXPECT_EQ(put.status, 405);
  EXPECT_NE(put.head.find("Allow: GET,HEAD"), std::string::npos);
  // The scheme is matched without regard to case and spaces around the token are trimmed, so this
  // passes auth and only then fails on the id.
  EXPECT_EQ(send("POST", "/agents/%2e%2e/register", "bearer  admin-secret  ").body,
            "bad agent id");

  // A first registration answers rotated false with a 48-character lowercase hex token, and the
  // JSON keys come in the order checked below.
  auto first = send("POST", "/agents/b-1/register", "Bearer admin-secret");
  ASSERT_EQ(first.status, 200);
  auto j = nlohmann::json::parse(first.body);
  EXPECT_EQ(first.body.rfind("{\"agent_id\":\"b-1\",\"rotated\":false,\"token\":\"", 0), 0u);
  const std::string token = j["token"];
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only "sha256:" plus the hex digest of the token is stored, never the token itself.
  EXPECT_EQ(*commands::git::read_file(agent("b-1") / "token"),
            "sha256:" + commands::git::sha256_hex(token));
  // The token file is written readable and writable by its owner only (mode 0600).
  struct stat st {};
  ::stat((agent("b-1") / "token").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Registering an agent that already has a token replaces it and reports rotated true.
  EXPECT_EQ(nlohmann::json::parse(send("POST", "/agents/b-1/register", "Bearer admin-secret").body)
                ["rotated"],
            true);
  // The listing keeps only folders that count as agents: the folder named with a space and the
  // plain file are left out, and ids come sorted ("a.b", "b", "b-1").
  register_agent("b");
  register_agent("a.b");
  fs::create_directories(dir_.path() / "root/agents/has space");
  std::ofstream(dir_.path() / "root/agents/plain") << "x";
  EXPECT_EQ(send("GET", "/agents", "Bearer admin-secret").body,
            "{\"agents\":[{\"agent_id\":\"a.b\",\"has_token\":true},{\"agent_id\":\"b\","
            "\"has_token\":true},{\"agent_id\":\"b-1\",\"has_token\":true}]}");
  EXPECT_EQ(send("DELETE", "/agents/b/token", "Bearer admin-secret").status, 204);
  // Revoking twice is not idempotent: the second DELETE finds no token file and answers 404.
  auto again = send("DELETE", "/agents/b/token", "Bearer admin-secret");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "no token for this agent");
  EXPECT_EQ(temp_files(dir_.path()), 0u);
}

// The agent's own token reaches its ref, which answers 404 because nothing was pushed yet; every
// refused case answers 401 with one fixed body.
TEST_F(SyncRoutesTest, AgentGuard) {
  const std::string token = register_agent("alpha");
  const std::string ref = "/agents/alpha/refs/heads/main";
  const std::string refusal = "unauthorized: missing or invalid bearer token";
  struct Case {
    std::string target;
    std::string auth;
    int status;
  };
  // Tokens compare exactly, so the upper-cased copy of the lowercase hex token must fail.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // "%61lpha" decodes to "alpha" before the guard, so alpha's token opens it and the fallback does
  // not. The stored digest presented as a token is refused, since only the token hashes to it.
  const Case cases[] = {
      {ref, "Bearer " + token, 404},
      {ref, "bearer " + token + "   ", 404},
      {"/agents/%61lpha/refs/heads/main", "Bearer " + token, 404},
      {"/agents/%61lpha/refs/heads/main", "Bearer fallback", 401},
      {ref, "Bearer fallback", 401},
      {ref, "Bearer " + upper, 401},
      {ref, "Bearer " + commands::git::sha256_hex(token), 401},
      {ref, "Bearer " + token.substr(1), 401},
      {ref, "Token " + token, 401},
      {ref, "", 401},
      // Agents without a token file open with the fallback token; invalid ids reach the handler.
      {"/agents/newcomer/refs/heads/main", "Bearer fallback", 404},
      {"/agents/" + std::string(65, 'x') + "/refs/heads/main", "Bearer fallback", 400},
      {"/agents/%2e%2e/refs/heads/main", "Bearer fallback", 400},
      {"/agents/%FF/refs/heads/main", "Bearer fallback", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.auth);
    auto a = send("GET", c.target, c.auth);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 401) {
      EXPECT_EQ(a.body, refusal);
    }
  }
  // A target with an undecodable percent escape is refused by URL parsing with the parser's own
  // message prefix.
  EXPECT_EQ(send("GET", "/agents/%FF/refs/heads/main", "Bearer fallback").body.rfind("Invalid URL: ", 0),
            0u);
  // A raw token file with a line end; a blank one counts as no token file.
  fs::create_directories(agent("raw"));
  // A token file without the "sha256:" prefix is compared raw, with its trailing line end dropped.
  std::ofstream(agent("raw") / "token") << "rawtoken\n";
  EXPECT_EQ(send("GET", "/agents/raw/refs/heads/main", "Bearer rawtoken").status, 404);
  // A file holding only whitespace counts as no token file, so the fallback opens again.
  std::ofstream(agent("raw") / "token") << " \n";
  EXPECT_EQ(send("GET", "/agents/raw/refs/heads/main", "Bearer fallback").status, 404);
  // A token file that exists but cannot be read never opens with the fallback token.
  fs::remove(agent("raw") / "token");
  // A folder in the token file's place cannot be read, and that refuses even the fallback rather
  // than treating the agent as having no token.
  fs::create_directories(agent("raw") / "token");
  EXPECT_EQ(send("GET", "/agents/raw/refs/heads/main", "Bearer fallback").status, 401);
}

// A token or ref file larger than a sound one is damaged: it is read no further than a sound one
// goes, a token file so refuses every token and
// the fallback, and a ref file answers 500 naming it by its place below the root.
TEST_F(SyncRoutesTest, TokenAndRefFilesAreReadNoFurtherThanASoundOne) {
  // resize_file to 1 GiB makes a sparse file, so the test costs no real disk space while the file
  // looks huge.
  constexpr uintmax_t kGiB = uintmax_t{1} << 30;
  const std::string token = register_agent("big");
  const std::string ref = "/agents/big/refs/heads/main";
  ASSERT_EQ(send("PUT", ref, "Bearer " + token, kHash).status, 204);

  // Just at the limit a raw token still opens; past it nothing does.
  fs::create_directories(agent("raw"));
  // A raw token of exactly 1024 bytes still matches; at 1025 bytes the file is past the limit and
  // nothing opens it.
  std::ofstream(agent("raw") / "token") << std::string(1024, 't');
  EXPECT_EQ(send("GET", "/agents/raw/refs/heads/main", "Bearer " + std::string(1024, 't')).status,
            404);
  std::ofstream(agent("raw") / "token") << std::string(1025, 't');
  EXPECT_EQ(send("GET", "/agents/raw/refs/heads/main", "Bearer " + std::string(1025, 't')).status,
            401);

  // The damaged-file answer names the ref relative to the root, never by its absolute path.
  const std::string damaged = "read: agents/big/refs/heads/main: damaged file (over 4096 bytes)";
  fs::resize_file(agent("big") / "refs" / "heads" / "main", kGiB);
  // Repeated four times to show the oversized file is refused the same way on every request, GET
  // and conditional PUT alike.
  for (int i = 0; i < 4; ++i) {
    auto got = send("GET", ref, "Bearer " + token);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, damaged);
    // The auth string carries a second header line, so this PUT is conditional and still stops at
    // reading the damaged ref.
    auto put = send("PUT", ref, "Bearer " + token + "\r\nIf-Match: \"" + kHash + "\"", kHash);
    EXPECT_EQ(put.status, 500);
    EXPECT_EQ(put.body, damaged);
  }
  // An oversized token file refuses the agent's real token, the fallback, and no token at all.
  fs::resize_file(agent("big") / "token", kGiB);
  for (const std::string& auth :
       {"Bearer " + token, std::string("Bearer fallback"), std::string()}) {
    SCOPED_TRACE(auth);
    auto got = send("GET", ref, auth);
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(got.body, "unauthorized: missing or invalid bearer token");
  }
}

// Covers ref and object reads and writes for one registered agent, then the size limits on each.
TEST_F(SyncRoutesTest, RefsAndObjects) {
  const std::string auth = "Bearer " + register_agent("alpha");
  const std::string ref = "/agents/alpha/refs/heads/main";
  auto missing = send("GET", ref, auth);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "remote is empty (no ref yet)");
  // A trailing newline on a pushed ref is accepted and stripped: the GET below returns exactly 64
  // characters.
  EXPECT_EQ(send("PUT", ref, auth, kHash + "\n").status, 204);
  auto got = send("GET", ref, auth);
  EXPECT_EQ(got.body, kHash);
  EXPECT_NE(got.head.find("Content-Type: text/plain\r\n"), std::string::npos);
  // HEAD answers with no body but the Content-Length a GET would have (64).
  auto head = send("HEAD", ref, auth);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.head.find("Content-Length: 64"), std::string::npos);
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  const std::string obj = "/agents/alpha/objects/" + kHash;
  const std::string meta = "{\"hash\":\"" + kHash + "\"}";
  // A 4097-byte ref gets the router's own 413. At 3 MiB the body-buffering layer refuses it first
  // with its own message. Object names must equal meta.hash exactly, so an upper-case name fails,
  // and the last case shows records after a CRLF-ended meta line are stored without being checked
  // against the name.
  const Case cases[] = {
      {"PUT", ref, std::string(63, 'a'), 400, "ref must be a 64-hex commit hash"},
      {"PUT", ref, std::string(65, 'a'), 400, "ref must be a 64-hex commit hash"},
      {"PUT", ref, std::string(4097, 'a'), 413, "ref body exceeds 4 KiB"},
      {"PUT", ref, std::string(3 << 20, 'a'), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"PUT", ref, "\xff", 400, "ref must be plain text"},
      {"PUT", obj, "", 400, "empty object"},
      {"PUT", obj, "[1]\n", 400, "meta.hash does not match the object name"},
      {"PUT", obj, meta + " x\n", 400, "first line must be the meta JSON"},
      {"PUT", obj, "\n" + meta, 400, "first line must be the meta JSON"},
      {"PUT", obj, "\xff\n", 400, "object must be UTF-8 text"},
      {"PUT", "/agents/alpha/objects/" + std::string(64, 'A'), meta + "\n", 400,
       "meta.hash does not match the object name"},
      {"PUT", "/agents/alpha/objects/" + std::string(63, 'a'), meta, 400, "bad object hash"},
      {"GET", "/agents/alpha/objects/" + std::string(63, 'a'), "", 400, "bad object hash"},
      {"GET", obj, "", 404, "object not found"},
      {"PUT", obj, meta + "\r\nrecords that do not hash to the name\n", 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 40) + " " + std::to_string(c.body.size()));
    auto a = send(c.method, c.target, auth, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.text);
  }
  // The invalid 65-character agent with the fallback token: size first, then the id.
  auto big = send("PUT", "/agents/" + std::string(65, 'x') + "/refs/heads/main", "Bearer fallback",
                  std::string(4097, 'a'));
  // The 65-character id is invalid, yet the 413 wins: body size is checked before the id.
  EXPECT_EQ(big.body, "ref body exceeds 4 KiB");
  // The object is served back byte for byte, CRLF included.
  EXPECT_EQ(send("GET", obj, auth).body, meta + "\r\nrecords that do not hash to the name\n");

  // 64 MiB is the largest object; one byte more is refused before it is read.
  std::string huge = meta + "\n";
  // 64 << 20 is 67,108,864 bytes, exactly 64 MiB including the meta line, which is the largest
  // accepted object.
  huge.resize(64u << 20, 'x');
  EXPECT_EQ(send("PUT", obj, auth, huge).status, 201);
  // One byte over the limit is refused with 413 before the body is read.
  huge.push_back('x');
  auto over = send("PUT", obj, auth, huge);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "object exceeds 64 MiB");

  // A chunked body cut short.
  auto broken = raw_exchange(
      harness_->port(),
      "PUT " + obj + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + auth +
          "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc");
  // The chunk header announces 0x10 = 16 bytes but only 3 follow, so buffering fails with 400, and
  // the temp_files check shows the aborted write left nothing.
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body.rfind("Failed to buffer the request body: ", 0), 0u) << broken.body;
  EXPECT_EQ(temp_files(dir_.path()), 0u);
}

// Returns the value of the first header line named exactly `name`, or "" if there is none. The
// match is case-sensitive and must follow a CRLF, so the status line is never matched.
std::string header_value(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the CRLF (2), the name and ": " (2). For "HTTP/1.1 200 OK\r\nETag: \"x\"\r\n", at is 15,
  // start is 15 + 4 + 4 = 23, and the value read is "x" with its quotes.
  const size_t start = at + name.size() + 4;
  // If no CRLF follows, find gives npos and substr takes the rest of the head.
  return head.substr(start, head.find("\r\n", start) - start);
}

// The cases run in order on one ref, and each case's expected state is the state the case before
// it left.
TEST_F(SyncRoutesTest, ConditionalRefWrites) {
  const std::string auth = "Authorization: Bearer fallback\r\n";
  const std::string ref = "/agents/cas/refs/heads/main";
  const auto put = [&](const std::string& condition, const std::string& body) {
    return raw_exchange(harness_->port(), raw_request("PUT", ref, auth + condition, body));
  };
  const auto stored = [&] {
    auto text = commands::git::read_file(agent("cas") / "refs/heads/main");
    return text.ok() ? *text : std::string("(none)");
  };
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');

  // An unborn ref answers 404 without an ETag.
  auto unborn = send("GET", ref, "Bearer fallback");
  EXPECT_EQ(unborn.status, 404);
  EXPECT_EQ(header_value(unborn.head, "ETag"), "");

  struct Case {
    const char* name;
    std::string condition;  // header lines
    std::string body;
    int status;
    std::string after;  // the stored ref afterwards
  };
  // If-Match, even *, fails on an unborn ref, while If-None-Match * creates it. If-Match never
  // accepts a weak or unquoted tag, yet If-None-Match is refused by a weak tag naming the ref. A
  // malformed body gets 400 before any condition is looked at. Tags in one list or on repeated
  // header lines all count. With both headers, the failing If-None-Match decides.
  const Case cases[] = {
      {"If-Match on an unborn ref", "If-Match: \"" + a + "\"\r\n", b, 412, "(none)"},
      {"If-Match * on an unborn ref", "If-Match: *\r\n", b, 412, "(none)"},
      {"If-None-Match * on an unborn ref", "If-None-Match: *\r\n", a + "\n", 204, a},
      {"If-None-Match * on an existing ref", "If-None-Match: *\r\n", b, 412, a},
      {"stale If-Match", "If-Match: \"" + b + "\"\r\n", c, 412, a},
      {"weak tag never matches If-Match", "If-Match: W/\"" + a + "\"\r\n", c, 412, a},
      {"unquoted tag", "If-Match: " + a + "\r\n", c, 412, a},
      {"a bad body is refused before the condition", "If-Match: \"" + b + "\"\r\n", "x", 400, a},
      {"current tag among others", "If-Match: \"" + c + "\", \"" + a + "\"\r\n", b, 204, b},
      {"tag on a second line", "If-Match: \"" + c + "\"\r\nIf-Match: \"" + b + "\"\r\n", a, 204,
       a},
      {"If-Match * on an existing ref", "If-Match: *\r\n", b, 204, b},
      {"If-None-Match naming the ref, weakly", "If-None-Match: W/\"" + b + "\"\r\n", c, 412, b},
      {"If-None-Match naming another", "If-None-Match: \"" + a + "\"\r\n", c, 204, c},
      {"both, If-None-Match failing", "If-Match: *\r\nIf-None-Match: *\r\n", a, 412, c},
      {"no condition writes as before", "", a, 204, a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto answer = put(k.condition, k.body);
    EXPECT_EQ(answer.status, k.status) << answer.body;
    EXPECT_EQ(stored(), k.after);
    // A 412 carries the ref's current ETag (the quoted hash) or none when the ref is unborn, so a
    // client can re-base without another GET.
    if (k.status == 412) {
      EXPECT_EQ(answer.body, "the ref does not name the expected commit");
      EXPECT_EQ(header_value(answer.head, "ETag"),
                k.after == "(none)" ? "" : "\"" + k.after + "\"");
    }
  }
  // GET and HEAD both report the last stored hash as a quoted ETag.
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(header_value(send(method, ref, "Bearer fallback").head, "ETag"), "\"" + a + "\"");
  }
  EXPECT_EQ(temp_files(dir_.path()), 0u);
}

// Many writers from one head at once: exactly one is let through, and its hash is the ref.
TEST_F(SyncRoutesTest, RacingConditionalWritesHaveOneWinner) {
  // Each round first resets the ref with an unconditional PUT to a fresh base, then eight threads
  // race If-Match on that base.
  const std::string auth = "Authorization: Bearer fallback\r\n";
  const std::string ref = "/agents/race/refs/heads/main";
  constexpr int kWriters = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The base differs each round, so a stale If-Match from an earlier round could never match.
    const std::string base = commands::git::sha256_hex("base" + std::to_string(round));
    ASSERT_EQ(send("PUT", ref, "Bearer fallback", base).status, 204);
    std::vector<std::string> hashes;
    for (int i = 0; i < kWriters; ++i) {
      hashes.push_back(commands::git::sha256_hex(std::to_string(round) + "/" + std::to_string(i)));
    }
    std::vector<int> status(kWriters, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        status[i] = raw_exchange(harness_->port(),
                                 raw_request("PUT", ref, auth + "If-Match: \"" + base + "\"\r\n",
                                             hashes[i]))
                        .status;
      });
    }
    for (auto& t : threads) t.join();
    // The winner's index in status is the index of the hash it pushed.
    const auto winner = std::find(status.begin(), status.end(), 204);
    EXPECT_EQ(std::count(status.begin(), status.end(), 204), 1);
    EXPECT_EQ(std::count(status.begin(), status.end(), 412), kWriters - 1);
    // With no 204 the count check above has already failed; skipping avoids indexing past the end.
    if (winner == status.end()) continue;
    EXPECT_EQ(*commands::git::read_file(agent("race") / "refs/heads/main"),
              hashes[static_cast<size_t>(winner - status.begin())]);
  }
}

// A push to the agent's folder holds refs/heads/main.lock from its compare to its write: a server
// PUT meanwhile waits for it, and one that cannot have it in time answers 503 and writes nothing.
TEST_F(SyncRoutesTest, HeldRefLockHoldsServerWritesBack) {
  const std::string ref = "/agents/held/refs/heads/main";
  const fs::path file = agent("held") / "refs/heads/main";
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  ASSERT_EQ(send("PUT", ref, "Bearer fallback", a).status, 204);
  std::optional<commands::git::FileLock> held;
  // Takes the ref's lock file with no waiting, as a push to the agent's folder would, and asserts
  // it was free.
  const auto hold = [&] {
    auto lock = commands::git::FileLock::acquire(commands::git::ref_lock_file(file),
                                                 std::chrono::milliseconds(0));
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    held.emplace(std::move(*lock));
  };

  hold();
  ASSERT_TRUE(held);
  std::atomic<int> status{0};
  std::thread writer([&] {
    status = raw_exchange(harness_->port(),
                          raw_request("PUT", ref,
                                      "Authorization: Bearer fallback\r\nIf-Match: \"" + a +
                                          "\"\r\n",
                                      b))
                 .status;
  });
  // status stays 0 until the thread gets an answer, so after 300 ms a 0 with the file still at a
  // shows the server PUT is waiting on the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status.load(), 0);
  EXPECT_EQ(*commands::git::read_file(file), a);
  // Dropping the lock lets the waiting PUT through, and its If-Match a still holds.
  held.reset();
  writer.join();
  EXPECT_EQ(status.load(), 204);
  EXPECT_EQ(*commands::git::read_file(file), b);

  // A Router built straight from a config with a 200 ms third field; its Route is made by hand, so
  // on_header and the auth check are skipped.
  const Router impatient(
      SyncServerConfig{dir_.path() / "root", std::nullopt, std::chrono::milliseconds(200)});
  Route route;
  route.kind = RouteKind::kPutRef;
  route.agent_raw = "held";
  hold();
  ASSERT_TRUE(held);
  // The If-Match names b, the ref's current value, so the condition passes and only the held lock
  // stands in the way; both forms answer 503 with Retry-After 1 and leave the ref as it was.
  for (const bool conditional : {true, false}) {
    SCOPED_TRACE(conditional ? "If-Match" : "no condition");
    Header header;
    header.method(bhttp::verb::put);
    if (conditional) header.set(bhttp::field::if_match, ref_etag(b));
    const Response busy = impatient.on_body(route, header, c);
    EXPECT_EQ(busy.result_int(), 503u);
    EXPECT_EQ(busy.body(), "the ref is locked by another writer; try again");
    EXPECT_EQ(busy[bhttp::field::retry_after], "1");
    EXPECT_EQ(*commands::git::read_file(file), b);
  }
  EXPECT_EQ(temp_files(dir_.path()), 0u);
}

// A PUT refused by its condition writes nothing at all: no folder or lock file for an agent that
// had none, so no agent appears in the list. A condition that fails already is answered at once,
// even while another writer holds the ref's lock.
TEST_F(SyncRoutesTest, RefusedRefPutLeavesTheRootAsItWas) {
  const std::string a(64, 'a'), b(64, 'b');
  ASSERT_EQ(send("PUT", "/agents/kept/refs/heads/main", "Bearer fallback", a).status, 204);
  // A successful write leaves refs/heads/main.lock behind; removing it keeps the snapshot below
  // free of it.
  ASSERT_TRUE(fs::remove(agent("kept") / "refs/heads/main.lock"));
  struct Case {
    const char* name;
    std::string target;
    std::string condition;
  };
  const Case cases[] = {
      {"If-Match to an agent with no folder", "/agents/ghost/refs/heads/main",
       "If-Match: \"" + a + "\"\r\n"},
      {"If-Match * to an agent with no folder", "/agents/ghost/refs/heads/main",
       "If-Match: *\r\n"},
      {"If-Match naming another commit", "/agents/kept/refs/heads/main",
       "If-Match: \"" + b + "\"\r\n"},
      {"If-None-Match * over a ref", "/agents/kept/refs/heads/main", "If-None-Match: *\r\n"},
  };
  // Snapshots the whole root, so each refused PUT must leave not even an empty folder or lock
  // file, including for "ghost", which had none.
  const auto before = tree_of(dir_.path() / "root");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = raw_exchange(
        harness_->port(),
        raw_request("PUT", c.target, "Authorization: Bearer fallback\r\n" + c.condition, b));
    EXPECT_EQ(refused.status, 412) << refused.body;
    EXPECT_EQ(tree_of(dir_.path() / "root"), before);
  }
  // The refused PUTs to "ghost" made no folder, so only "kept" is listed.
  EXPECT_EQ(send("GET", "/agents", "Bearer admin-secret").body,
            "{\"agents\":[{\"agent_id\":\"kept\",\"has_token\":false}]}");

  // While this lock is held, a PUT whose condition already fails must not wait for it.
  auto held = commands::git::FileLock::acquire(
      commands::git::ref_lock_file(agent("kept") / "refs/heads/main"),
      std::chrono::milliseconds(0));
  ASSERT_TRUE(held.ok());
  const Router patient(SyncServerConfig{dir_.path() / "root", std::nullopt});
  Route route;
  route.kind = RouteKind::kPutRef;
  route.agent_raw = "kept";
  Header header;
  header.method(bhttp::verb::put);
  header.set(bhttp::field::if_match, ref_etag(b));
  const auto started = std::chrono::steady_clock::now();
  // If-Match b against a stored a fails at once; the 2-second bound shows the answer did not wait
  // out the held lock.
  EXPECT_EQ(patient.on_body(route, header, b).result_int(), 412u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(*commands::git::read_file(agent("kept") / "refs/heads/main"), a);
}

// A link planted below the root, at a file or a folder of an agent or at the agent's folder
// itself, is never served or written through: the request gets an error, and the place the link
// points to stays as it was.
TEST_F(SyncRoutesTest, LinksBelowTheRootAreNeitherServedNorWrittenThrough) {
  // Holds real files outside the root that the planted links point at; the final tree_of check
  // shows nothing there changed.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  const std::string stolen = "stolen-token";
  const std::string secret_ref(64, 'c');
  const auto put = [](const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  };
  put(elsewhere / "objects" / kHash, "{\"hash\":\"" + kHash + "\"}\nsecret\n");
  put(elsewhere / "refs" / "heads" / "main", secret_ref);
  put(elsewhere / "token", "sha256:" + commands::git::sha256_hex(stolen));
  const auto link = [](const fs::path& to, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
  };
  // Links at a single file, at an agent's objects and refs folders, at a whole agent folder, and
  // at a token file.
  link(elsewhere / "objects" / kHash, agent("file") / "objects" / kHash);
  link(elsewhere / "refs" / "heads" / "main", agent("file") / "refs" / "heads" / "main");
  link(elsewhere / "objects", agent("folder") / "objects");
  link(elsewhere / "refs", agent("folder") / "refs");
  // A whole agent folder that is a link refuses the token hashed in the linked-to folder and the
  // fallback alike.
  link(elsewhere, agent("whole"));
  // The linked token counts as present for has_token, yet the token it hashes to still gets 401.
  link(elsewhere / "token", agent("token") / "token");
  const auto before = tree_of(elsewhere);

  const std::string refused = "symbolic link not followed";
  const std::string meta = "{\"hash\":\"" + std::string(64, 'd') + "\"}\n";
  struct Case {
    std::string method, target, auth, body;
    int status;
    std::string text;
  };
  // The answer names the link by its place below the root, never by our paths.
  const Case cases[] = {
      {"GET", "/agents/file/objects/" + kHash, "Bearer fallback", "", 500,
       "read: agents/file/objects/" + kHash + ": " + refused},
      {"GET", "/agents/file/refs/heads/main", "Bearer fallback", "", 500,
       "read: agents/file/refs/heads/main: " + refused},
      {"PUT", "/agents/file/refs/heads/main", "Bearer fallback", kHash, 204, ""},
      {"GET", "/agents/folder/objects/" + kHash, "Bearer fallback", "", 500,
       "read: agents/folder/objects: " + refused},
      {"PUT", "/agents/folder/objects/" + std::string(64, 'd'), "Bearer fallback", meta, 500,
       "write: agents/folder/objects: " + refused},
      {"GET", "/agents/folder/refs/heads/main", "Bearer fallback", "", 500,
       "read: agents/folder/refs: " + refused},
      {"PUT", "/agents/folder/refs/heads/main", "Bearer fallback", kHash, 500,
       "write: agents/folder/refs: " + refused},
      {"GET", "/agents/whole/refs/heads/main", "Bearer " + stolen, "", 401,
       "unauthorized: missing or invalid bearer token"},
      {"GET", "/agents/whole/refs/heads/main", "Bearer fallback", "", 401,
       "unauthorized: missing or invalid bearer token"},
      {"GET", "/agents/token/refs/heads/main", "Bearer " + stolen, "", 401,
       "unauthorized: missing or invalid bearer token"},
      {"POST", "/agents/whole/register", "Bearer admin-secret", "", 500,
       "write: agents/whole: " + refused},
      {"DELETE", "/agents/whole/token", "Bearer admin-secret", "", 500,
       "remove: agents/whole: " + refused},
  };
  // A PUT of a ref that is itself a link answers 204. A PUT into a linked objects or refs folder
  // answers 500 naming that folder, and register and revoke on a linked agent folder answer 500.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 40) + " " + c.auth);
    const auto a = send(c.method, c.target, c.auth, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.text);
  }
  // The PUT replaced the planted link with the ref, and only the link.
  EXPECT_FALSE(fs::is_symlink(agent("file") / "refs" / "heads" / "main"));
  // The PUT replaced only the link at refs/heads/main, and the new ref is served from below the
  // root.
  EXPECT_EQ(send("GET", "/agents/file/refs/heads/main", "Bearer fallback").body, kHash);
  // A linked agent folder is no agent; a linked token is a token that is there (not followed).
  EXPECT_EQ(send("GET", "/agents", "Bearer admin-secret").body,
            "{\"agents\":[{\"agent_id\":\"file\",\"has_token\":false},{\"agent_id\":"
            "\"folder\",\"has_token\":false},{\"agent_id\":\"token\",\"has_token\":true}]}");
  // Nothing the links pointed at was read into an answer or written through.
  EXPECT_EQ(tree_of(elsewhere), before);
  EXPECT_EQ(temp_files(dir_.path()), 0u);
}

// A lock file that is no regular file (a FIFO, a folder) is refused at once with an answer that
// names it, and the ref stays as it was.
TEST_F(SyncRoutesTest, LockFileThatIsNoRegularFileIsRefusedAtOnce) {
  // Each case first pushes a so the agent folder and lock file exist, then puts a non-regular file
  // where the lock goes.
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string error;
  };
  // A FIFO is refused with the router's own words; a folder gives the system's error text.
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = std::string("/agents/") + c.name + "/refs/heads/main";
    ASSERT_EQ(send("PUT", ref, "Bearer fallback", a).status, 204);
    const fs::path lock = agent(c.name) / "refs/heads/main.lock";
    // The successful push left a regular lock file, which must go before the FIFO or folder can
    // take its place.
    fs::remove(lock);
    c.plant(lock);
    // Run with no condition and with a matching If-Match, so both paths reach the lock.
    for (const std::string& condition : {std::string(), "If-Match: \"" + a + "\"\r\n"}) {
      const auto started = std::chrono::steady_clock::now();
      const auto answer = raw_exchange(
          harness_->port(),
          raw_request("PUT", ref, "Authorization: Bearer fallback\r\n" + condition, b));
      // The one-second bound shows the bad lock is refused, not waited on.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body,
                std::string("lock: agents/") + c.name + "/refs/heads/main.lock: " + c.error);
      EXPECT_EQ(*commands::git::read_file(agent(c.name) / "refs/heads/main"), a);
    }
  }
}

// A sync root on an NFS share: a ref PUT takes the ref's lock there, with or without a condition.
TEST_F(SyncRoutesTest, RefPutLocksUnderNfsRules) {
  // The NfsFlockRules object lives for the whole test, so both PUTs below take the ref's lock
  // under it.
  tarnwick::testing::NfsFlockRules nfs;
  const std::string ref = "/agents/nfs/refs/heads/main";
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(send("PUT", ref, "Bearer fallback", a).status, 204);
  const auto moved = raw_exchange(
      harness_->port(),
      raw_request("PUT", ref, "Authorization: Bearer fallback\r\nIf-Match: \"" + a + "\"\r\n", b));
  // The conditional PUT must also get the lock and move the ref from a to b.
  EXPECT_EQ(moved.status, 204) << moved.body;
  EXPECT_EQ(*commands::git::read_file(agent("nfs") / "refs/heads/main"), b);
}

// A restarted server whose pid is that of a killed one finds its temp files: every write passes
// over them and leaves them alone.
TEST_F(SyncRoutesTest, WritesPassOverTempFilesLeftBehind) {
  // For each kind of write, planted temp files sit beside the target before the request is sent.
  const std::string meta = "{\"hash\":\"" + kHash + "\"}\n";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string auth;
    std::string body;
    fs::path file;
    int status;
  };
  const Case cases[] = {
      {"ref", "PUT", "/agents/left/refs/heads/main", "Bearer fallback", kHash,
       agent("left") / "refs/heads/main", 204},
      {"object", "PUT", "/agents/left/objects/" + kHash, "Bearer fallback", meta,
       agent("left") / "objects" / kHash, 201},
      {"token", "POST", "/agents/left/register", "Bearer admin-secret", "",
       agent("left") / "token", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.file.parent_path());
    // The leftovers are planted in the target's folder and derived from the target's file name.
    const auto planted =
        tarnwick::testing::plant_leftovers(c.file.parent_path(), c.file.filename().string());
    ASSERT_FALSE(planted.empty());
    const auto answer = send(c.method, c.target, c.auth, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_TRUE(fs::is_regular_file(c.file));
    // The write lands in the target file without touching any planted leftover.
    EXPECT_EQ(tarnwick::testing::leftovers_touched(planted), 0u);
  }
}

// Two writers that share no memory (forked children, each with a Router of its own on one root)
// put the ref from the same head at once, round after round: never are both let through, and the
// ref names the one that was.
TEST(SyncRefLock, ConditionalWritesFromTwoProcessesHaveOneWinner) {
  // Settings from the environment are cleared and HOME points into the temp dir, so the routers
  // read no outside configuration.
  tarnwick::testing::EnvGuard env;
  env.clear_settings();
  store::testing::TempDir dir;
  env.set("HOME", dir.path().string());
  const fs::path root = dir.path() / "root";
  const fs::path file = root / "agents" / "race" / "refs" / "heads" / "main";
  Route route;
  route.kind = RouteKind::kPutRef;
  route.agent_raw = "race";
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string base = commands::git::sha256_hex("base" + std::to_string(round));
    ASSERT_TRUE(commands::git::atomic_write(file, base).ok());
    // ready carries one byte from each child once its Router is built; go lets the parent release
    // both at once, so their on_body calls start as close together as possible.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::string> hashes;
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      hashes.push_back(commands::git::sha256_hex(std::to_string(round) + "/" + std::to_string(i)));
      const pid_t pid = ::fork();
      // In the child: _exit skips atexit handlers and stdio flushing, so the child never runs the
      // test framework's teardown inherited from the parent.
      if (pid == 0) {
        // Exit code 0 for 204, 1 for 412, 2 for any other answer.
        ::close(ready[0]);
        ::close(go[1]);
        // Each child builds its own Router on the shared root, so only the lock on disk can keep
        // the two apart.
        const Router mine(SyncServerConfig{root, std::nullopt});
        Header header;
        header.method(bhttp::verb::put);
        header.set(bhttp::field::if_match, ref_etag(base));
        char byte = 0;
        // Exit code 3 marks a pipe failure, which the parent's counts treat as neither winner nor
        // loser.
        if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
        const unsigned status = mine.on_body(route, header, hashes.back()).result_int();
        ::_exit(status == 204 ? 0 : status == 412 ? 1 : 2);
      }
      // A failed fork adds no child, and the size assert below then fails the round.
      if (pid > 0) children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    // The parent closed its write end of ready, so read returns 0 if every child dies before
    // signalling, instead of blocking.
    char buf[2];
    size_t got = 0;
    // Reads one byte per child until all have signalled or the pipe reaches end of file.
    for (ssize_t n; got < children.size() && (n = ::read(ready[0], buf, 1)) > 0;) got += n;
    // Writes one byte per child, at most the two in "gg", to start them together; closing go
    // afterward turns any extra read in a child into end of file.
    EXPECT_EQ(::write(go[1], "gg", children.size()), static_cast<ssize_t>(children.size()));
    ::close(ready[0]);
    ::close(go[1]);
    std::vector<int> codes;
    for (pid_t pid : children) {
      // wait_guarded bounds each wait to 60 seconds.
      codes.push_back(tarnwick::testing::wait_guarded(pid, std::chrono::seconds(60)));
    }
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1) << codes[0] << " " << codes[1];
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 1) << codes[0] << " " << codes[1];
    const auto winner = std::find(codes.begin(), codes.end(), 0);
    // With no winner the counts above already failed, and indexing through the end iterator would
    // be invalid.
    if (winner == codes.end()) continue;
    EXPECT_EQ(*commands::git::read_file(file),
              hashes[static_cast<size_t>(winner - codes.begin())]);
  }
}

// 16 threads each push a distinct ref, a 100,000-byte object and a registration, and every result
// must be one writer's file whole.
TEST_F(SyncRoutesTest, ParallelWritesLeaveOneWholeFile) {
  const std::string auth = "Bearer fallback";
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // 63 'a's plus the i-th hex digit gives 16 distinct valid hashes.
      const std::string h = std::string(63, 'a') + "0123456789abcdef"[i];
      send("PUT", "/agents/p/refs/heads/main", auth, h);
      send("PUT", "/agents/p/objects/" + kHash, auth,
           "{\"hash\":\"" + kHash + "\"}\n" + std::string(100000, static_cast<char>('a' + i)));
      send("POST", "/agents/q/register", "Bearer admin-secret");
    });
  }
  for (auto& t : threads) t.join();
  const auto ref = *commands::git::read_file(agent("p") / "refs/heads/main");
  EXPECT_EQ(ref.size(), 64u);
  const auto object = *commands::git::read_file(agent("p") / "objects" / kHash);
  // The meta line {"hash":"…"} is 9 + 64 + 2 = 75 bytes, plus its newline makes 76, then the
  // 100,000 body bytes.
  EXPECT_EQ(object.size(), 75u + 1 + 100000);
  // From offset 76 to the end every byte equals the last, so the body came from one writer with
  // nothing interleaved.
  EXPECT_EQ(object.find_first_not_of(object.back(), 76), std::string::npos);
  // 71 bytes is the 7 of "sha256:" plus 64 hex digits, so the token file was never left partly
  // written.
  EXPECT_EQ(commands::git::read_file(agent("q") / "token")->size(), 71u);
  EXPECT_EQ(temp_files(dir_.path()), 0u);
}

}  // namespace
}  // namespace tarnwick::cli::server::sync
