#include "cli/http/tenant_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/memory/memory.hpp"

namespace tarnwick::cli::tenant {
namespace {

namespace fs = std::filesystem;

TEST(TenantDbName, SanitisesAndHashes) {
  struct Case {
    const char* id;
    const char* name;
  };
  const Case cases[] = {
      {"a", "a.af63dc4c8601ec8c.db"},
      {"acme", "acme.724d383f4f6de0f.db"},
      {"a b", "a_b.e63f991904833892.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(tenant_db_name(c.id), c.name);
  }
  EXPECT_NE(tenant_db_name("a b"), tenant_db_name("a_b"));
  EXPECT_EQ(tenant_db_name("\xc3\xa9t\xc3\xa9").substr(0, 4), "_t_.");
  EXPECT_EQ(tenant_db_name("../Team-7").substr(0, 10), "___Team-7.");
}

TEST(PoolCapacity, Table) {
  struct Case {
    std::optional<std::string> value;
    size_t capacity;
  };
  const Case cases[] = {{std::nullopt, 64}, {"", 64},   {"  8 ", 8}, {"+3", 3},
                        {"0", 1},           {"-1", 64}, {"x", 64},   {"99999999999999999999", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(pool_capacity(c.value), c.capacity);
  }
}

TEST(TenantsFolder, BesideTheSource) {
  EXPECT_EQ(tenants_folder("tokens.json"), fs::path("tenants"));
  EXPECT_EQ(tenants_folder("/etc/tw/tokens"), fs::path("/etc/tw/tenants"));
}

class PoolDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tw-pool-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PoolDir, EvictsTheLeastRecentlyUsed) {
  TenantPool pool(root_ / "tenants", 2);
  for (const char* t : {"A", "B", "A", "C"}) ASSERT_TRUE(pool.acquire(t).ok()) << t;
  EXPECT_EQ(pool.tenants(), (std::vector<std::string>{"A", "C"}));
  // An evicted tenant comes back over the same file.
  auto again = pool.acquire("B");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(pool.tenants(), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(fs::exists(root_ / "tenants" / tenant_db_name("B")));
}

TEST_F(PoolDir, SameTenantSharesOneMemoryAndFailuresLeaveThePoolAlone) {
  TenantPool pool(root_ / "tenants", 1);
  auto a1 = pool.acquire("a");
  auto a2 = pool.acquire("a");
  ASSERT_TRUE(a1.ok() && a2.ok());
  EXPECT_EQ(a1->get(), a2->get());
  EXPECT_EQ((*a1)->server_label, "mcp-http");

  fs::create_directories(root_ / "tenants" / tenant_db_name("broken"));
  const auto broken = pool.acquire("broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(pool.tenants(), std::vector<std::string>{"a"});

  TenantPool blocked(root_ / "file" / "tenants", 4);
  std::ofstream(root_ / "file") << "x";
  const auto no_folder = blocked.acquire("a");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_FALSE(no_folder.error().to_string().empty());
}

}  // namespace
}  // namespace tarnwick::cli::tenant
