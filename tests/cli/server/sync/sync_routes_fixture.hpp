// What the tests of the sync routes share: a fixture serving a root in a private folder through
// a loopback harness, with a shared token ("fallback") and an admin token ("admin-secret"), and a
// view of the files below a folder. Test threads only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "cli/commands/git/files.hpp"
#include "cli/server/sync/router.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/core/store/store_fixture.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/sync_harness.hpp"

namespace tarnwick::cli::server::sync {

namespace fs = std::filesystem;

inline const std::string kHash = std::string(64, 'a');

class SyncRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear_settings();
    env_.set("HOME", dir_.path().string());
    env_.set("TARNWICK_ADMIN_TOKEN", "  admin-secret ");
    harness_ = std::make_unique<tarnwick::testing::SyncHarness>(
        SyncServerConfig{dir_.path() / "root", std::string("fallback")});
  }

  tarnwick::testing::RawAnswer send(const std::string& method, const std::string& target,
                                    const std::string& auth = "", const std::string& body = "") {
    const std::string headers = auth.empty() ? "" : "Authorization: " + auth + "\r\n";
    return tarnwick::testing::raw_exchange(
        harness_->port(), tarnwick::testing::raw_request(method, target, headers, body));
  }

  std::string register_agent(const std::string& id) {
    auto a = send("POST", "/agents/" + id + "/register", "Bearer admin-secret");
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = nlohmann::json::parse(a.body);
    return j["token"];
  }

  fs::path agent(const std::string& id) const { return dir_.path() / "root" / "agents" / id; }

  size_t temp_files(const fs::path& folder) const {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(folder, ec)) {
      n += e.path().filename().string().find(".tmp-") != std::string::npos;
    }
    return n;
  }

  tarnwick::testing::EnvGuard env_;
  store::testing::TempDir dir_;
  std::unique_ptr<tarnwick::testing::SyncHarness> harness_;
};

// Every path below `folder` with its file's bytes (a folder's bytes are empty).
inline std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(folder, ec)) {
    auto bytes = commands::git::read_file(e.path());
    out[fs::relative(e.path(), folder).string()] = bytes.ok() ? *bytes : "";
  }
  return out;
}

}  // namespace tarnwick::cli::server::sync
