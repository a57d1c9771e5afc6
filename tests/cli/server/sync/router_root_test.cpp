#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "cli/commands/git/files.hpp"
#include "cli/server/sync/router.hpp"
#include "tests/cli/server/sync/sync_routes_fixture.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/small_tmpfs.hpp"
#include "tests/support/sync_harness.hpp"

namespace tarnwick::cli::server::sync {
namespace {

using tarnwick::testing::raw_exchange;
using tarnwick::testing::raw_request;

// An operator may replace the root between requests: restore it from a copy, make it afresh,
// flip the link it is reached through, or mount over it. The next request follows the path, so a
// push lands in the root now there, and a server started before the replacement and one started
// after it agree: of two pushes from one head one wins, and both then serve the same head. An
// idle server holds nothing of the root, so a root that is a mount comes off.
TEST_F(SyncRoutesTest, EachRequestReachesTheRootByItsPath) {
  const std::string h0(64, '0'), h1(64, '1'), h2(64, '2');
  const std::string ref = "/agents/a/refs/heads/main";
  using tarnwick::testing::SyncHarness;
  const auto put_if = [&](const SyncHarness& server, const std::string& condition,
                          const std::string& head) {
    return raw_exchange(
               server.port(),
               raw_request("PUT", ref, "Authorization: Bearer fallback\r\n" + condition, head))
        .status;
  };
  const auto served = [&](const SyncHarness& server) {
    return raw_exchange(server.port(),
                        raw_request("GET", ref, "Authorization: Bearer fallback\r\n", ""))
        .body;
  };
  const auto stored = [](const fs::path& root) {
    auto bytes = commands::git::read_file(root / "agents/a/refs/heads/main");
    return bytes.ok() ? *bytes : std::string("(none)");
  };
  const auto copy_tree = [](const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
  };
  const std::string match_h0 = "If-Match: \"" + h0 + "\"\r\n";
  const std::string unborn = "If-None-Match: *\r\n";

  struct Case {
    const char* name;
    bool through_link;  // the server is configured with a link to the root folder
    bool mount;         // needs CAP_SYS_ADMIN
    // Replaces the root folder `root` (reached as `path`); returns the folder now there.
    std::function<fs::path(const fs::path& root, const fs::path& path)> replace;
    std::string condition;  // what a push from the head before looks like in the new root
  };
  std::unique_ptr<tarnwick::testing::SmallTmpfs> mounted;
  const Case cases[] = {
      {"restored from a copy", false, false,
       [&](const fs::path& root, const fs::path&) {
         fs::rename(root, root.string() + ".old");
         copy_tree(root.string() + ".old", root);
         return root;
       },
       match_h0},
      {"made afresh", false, false,
       [&](const fs::path& root, const fs::path&) {
         fs::rename(root, root.string() + ".old");
         fs::create_directory(root);
         return root;
       },
       unborn},
      {"a flipped link", true, false,
       [&](const fs::path& root, const fs::path& path) {
         const fs::path v2 = root.string() + ".v2";
         copy_tree(root, v2);
         const fs::path next = path.string() + ".next";
         fs::create_symlink(v2, next);
         fs::rename(next, path);
         return v2;
       },
       match_h0},
      {"mounted over", false, true,
       [&](const fs::path& root, const fs::path&) {
         mounted = std::make_unique<tarnwick::testing::SmallTmpfs>(root, 1 << 20);
         return root;
       },
       unborn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir_.path() / c.name;
    const fs::path root = base / "root";
    const fs::path path = c.through_link ? base / "link" : root;
    fs::create_directories(root);
    if (c.through_link) fs::create_symlink(root, path);
    auto before = std::make_unique<SyncHarness>(SyncServerConfig{path, std::string("fallback")});
    ASSERT_EQ(put_if(*before, "", h0), 204);
    ASSERT_EQ(served(*before), h0);

    const fs::path now = c.replace(root, path);
    if (c.mount && !mounted->mounted()) {
      std::cout << "skipped: cannot mount here: " << mounted->why_not() << "\n";
      continue;
    }
    const auto after =
        std::make_unique<SyncHarness>(SyncServerConfig{path, std::string("fallback")});
    // The server that was running first pushes into the root now there; the one started after
    // the replacement, pushing from the same head, is refused.
    EXPECT_EQ(put_if(*before, c.condition, h1), 204);
    EXPECT_EQ(stored(now), h1);
    EXPECT_EQ(put_if(*after, c.condition, h2), 412);
    EXPECT_EQ(served(*before), h1);
    EXPECT_EQ(served(*after), h1);
    // Registering writes the token into the root now there.
    EXPECT_EQ(
        raw_exchange(before->port(), raw_request("POST", "/agents/b/register",
                                                 "Authorization: Bearer admin-secret\r\n", ""))
            .status,
        200);
    EXPECT_TRUE(fs::exists(now / "agents/b/token"));
    if (c.mount) {
      // Idle servers leave the mount free: it comes off without being forced.
      EXPECT_EQ(::umount2(root.c_str(), 0), 0) << std::strerror(errno);
      EXPECT_EQ(served(*before), h0);
    } else if (!c.through_link) {
      // Once the old folder is gone nothing changes: the push that was answered stays.
      fs::remove_all(root.string() + ".old");
      EXPECT_EQ(served(*before), h1);
    }
  }
}

// A write makes folders below the root, never the root itself: with the root moved away an object
// or ref PUT (one whose headers came before the move and body after too) answers an error and
// makes nothing, so moving the root back serves as before instead of nesting it in a new one.
// Startup and registering make a missing root.
TEST_F(SyncRoutesTest, AWriteWithTheRootMovedAwayMakesNoRoot) {
  const fs::path root = dir_.path() / "root";
  const fs::path away = dir_.path() / "root.old";
  EXPECT_TRUE(fs::is_directory(root));  // made at startup: a new server takes its first push
  const std::string h0(64, '0'), h1(64, '1');
  const std::string ref = "/agents/a/refs/heads/main";
  const std::string obj = "/agents/a/objects/" + kHash;
  const std::string object = "{\"hash\":\"" + kHash + "\"}\n";
  const auto put = [&](const std::string& target, const std::string& condition,
                       const std::string& body) {
    return raw_exchange(
        harness_->port(),
        raw_request("PUT", target, "Authorization: Bearer fallback\r\n" + condition, body));
  };
  ASSERT_EQ(put(ref, "", h0).status, 204);
  const std::string own = register_agent("own");
  const auto before = tree_of(root);

  // Headers taken while the root is there, the body after it moved.
  const Router router(SyncServerConfig{root, std::string("fallback")});
  Header header;
  header.method(bhttp::verb::put);
  header.target(obj);
  header.set(bhttp::field::authorization, "Bearer fallback");
  const HeaderDecision split = router.on_header(header);
  ASSERT_TRUE(split.matched);
  ASSERT_FALSE(split.reply);

  fs::rename(root, away);
  struct Case {
    const char* name;
    std::function<tarnwick::testing::RawAnswer()> send;
  };
  const Case cases[] = {
      {"object PUT", [&] { return put(obj, "", object); }},
      {"ref PUT", [&] { return put(ref, "", h1); }},
      {"ref PUT If-None-Match *", [&] { return put(ref, "If-None-Match: *\r\n", h1); }},
      {"ref PUT If-Match", [&] { return put(ref, "If-Match: \"" + h0 + "\"\r\n", h1); }},
      {"ref PUT with an agent's own token",
       [&] { return send("PUT", "/agents/own/refs/heads/main", "Bearer " + own, h1); }},
      {"object PUT whose body came after the move",
       [&] {
         const Response res = router.on_body(split.route, header, object);
         return tarnwick::testing::RawAnswer{static_cast<int>(res.result_int()), "", res.body()};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = c.send();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "write: the sync root is missing");
    EXPECT_FALSE(fs::exists(root));
  }
  EXPECT_EQ(tree_of(away), before);

  // Moved back: served as before, and the push from the head it had goes on.
  fs::rename(away, root);
  EXPECT_EQ(send("GET", ref, "Bearer fallback").body, h0);
  EXPECT_EQ(put(obj, "", object).status, 201);
  EXPECT_EQ(put(ref, "If-Match: \"" + h0 + "\"\r\n", h1).status, 204);
  EXPECT_EQ(send("GET", ref, "Bearer fallback").body, h1);
  EXPECT_FALSE(fs::exists(root / "root.old"));

  // Registering still makes a missing root.
  fs::rename(root, away);
  register_agent("b");
  EXPECT_TRUE(fs::exists(root / "agents/b/token"));
}

// While the root is missing (moved away, a file or a dangling link in its place) every request
// but registering is answered so, reads as writes, whatever token it bears: a missing root is
// never served as an empty one, nor an agent's own token refused as if it were wrong. A root that
// is there but empty still answers that it holds nothing. Put back, the root serves as before.
TEST_F(SyncRoutesTest, AReadWithTheRootMissingSaysSo) {
  const fs::path root = dir_.path() / "root";
  const fs::path away = dir_.path() / "root.old";
  const std::string head(64, '1');
  const std::string object = "{\"hash\":\"" + kHash + "\"}\n";
  const std::string own = "Bearer " + register_agent("own");
  for (const std::string agent : {"own", "a"}) {
    const std::string auth = agent == "own" ? own : "Bearer fallback";
    ASSERT_EQ(send("PUT", "/agents/" + agent + "/objects/" + kHash, auth, object).status, 201);
    ASSERT_EQ(send("PUT", "/agents/" + agent + "/refs/heads/main", auth, head).status, 204);
  }
  const auto empty_ref = send("GET", "/agents/nobody/refs/heads/main", "Bearer fallback");
  ASSERT_EQ(empty_ref.status, 404);
  ASSERT_EQ(empty_ref.body, "remote is empty (no ref yet)");
  const auto before = tree_of(root);

  const std::string read = "read: the sync root is missing";
  struct Request {
    const char* name;
    std::string method;
    std::string target;
    std::string auth;
    std::string body;  // the answer's body (a HEAD answer has none)
  };
  const Request requests[] = {
      {"ref, shared token", "GET", "/agents/a/refs/heads/main", "Bearer fallback", read},
      {"ref, own token", "GET", "/agents/own/refs/heads/main", own, read},
      {"ref HEAD, shared token", "HEAD", "/agents/a/refs/heads/main", "Bearer fallback", ""},
      {"object, shared token", "GET", "/agents/a/objects/" + kHash, "Bearer fallback", read},
      {"object, own token", "GET", "/agents/own/objects/" + kHash, own, read},
      {"ref of an agent never seen", "GET", "/agents/nobody/refs/heads/main", "Bearer fallback",
       read},
      {"ref, a wrong token", "GET", "/agents/own/refs/heads/main", "Bearer wrong", read},
      {"agent list", "GET", "/agents", "Bearer admin-secret", read},
      {"token revoked", "DELETE", "/agents/own/token", "Bearer admin-secret",
       "remove: the sync root is missing"},
  };
  struct Gone {
    const char* name;
    std::function<void()> take;
    std::function<void()> put_back;
  };
  const Gone ways[] = {
      {"moved away", [&] { fs::rename(root, away); }, [&] { fs::rename(away, root); }},
      {"a file in its place",
       [&] {
         fs::rename(root, away);
         std::ofstream(root) << "not a folder";
       },
       [&] {
         fs::remove(root);
         fs::rename(away, root);
       }},
      {"a link to nowhere in its place",
       [&] {
         fs::rename(root, away);
         fs::create_symlink(dir_.path() / "nowhere", root);
       },
       [&] {
         fs::remove(root);
         fs::rename(away, root);
       }},
  };
  for (const Gone& way : ways) {
    SCOPED_TRACE(way.name);
    way.take();
    for (const Request& r : requests) {
      SCOPED_TRACE(r.name);
      const auto answer = send(r.method, r.target, r.auth);
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body, r.body);
      EXPECT_FALSE(fs::is_directory(root));
    }
    way.put_back();
    EXPECT_EQ(tree_of(root), before);
    EXPECT_EQ(send("GET", "/agents/own/refs/heads/main", own).body, head);
    EXPECT_EQ(send("GET", "/agents/a/refs/heads/main", "Bearer fallback").body, head);
    EXPECT_EQ(send("GET", "/agents/own/objects/" + kHash, own).body, object);
    EXPECT_EQ(send("GET", "/agents/own/refs/heads/main", "Bearer wrong").status, 401);
    EXPECT_EQ(send("GET", "/agents/nobody/refs/heads/main", "Bearer fallback").status, 404);
  }
}

}  // namespace
}  // namespace tarnwick::cli::server::sync
