/*
 * Tests the SQLite wrapper. Db opens a handle, and Connection owns it together with a bounded
 * cache of prepared statements that prepare lends out and takes back. Statement binds parameters,
 * holds bind errors until step, and refuses typed reads of NULL or mismatched columns. Transaction
 * rolls back unless committed, and a WriteGate set on the connection is asked to hold before
 * ordinary write begins but not try-begins. Db::open names a distinct cause when a relative name
 * cannot be resolved because the working folder is gone.
 */
#include "core/store/sqlite.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/store/transaction.hpp"

namespace tarnwick::store {
namespace {

// Opens an in-memory database with table t (integer, real and text columns) for each test. It uses
// EXPECT rather than ASSERT because ASSERT macros cannot be used in a function that returns a
// value.
std::unique_ptr<Connection> memory_connection() {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.ok());
  auto conn = std::make_unique<Connection>(std::move(*db));
  EXPECT_TRUE(conn->exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT)").ok());
  return conn;
}

TEST(StatementCache, LentStatementSurvivesEvictionAndNestedUse) {
  auto conn = memory_connection();
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1, 1.5, 'a'), (2, 2.5, 'b')").ok());
  auto held = conn->prepare("SELECT i FROM t ORDER BY i");
  ASSERT_TRUE(held.ok());
  // held is left after its first row, so it sits mid-result while the cache is churned below.
  ASSERT_TRUE(*(*held)->step());
  // The same SQL while it is lent out gets a statement of its own.
  {
    auto nested = conn->prepare("SELECT i FROM t ORDER BY i");
    ASSERT_TRUE(nested.ok());
    ASSERT_TRUE(*(*nested)->step());
    // Reading 1 shows the nested statement started from the beginning, apart from held's position.
    EXPECT_EQ((*nested)->int64_at(0), 1);
  }
  // More other statements than the cache holds; the lent one must stay usable.
  for (size_t k = 0; k < Connection::kStatementCacheSize + 4; ++k) {
    auto other = conn->prepare("SELECT " + std::to_string(k));
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(*(*other)->step());
  }
  // While held is out, the cache holds at most one entry beyond its size.
  EXPECT_LE(conn->cached_statement_count(), Connection::kStatementCacheSize + 1);
  // held still steps to its second row, so eviction left the lent statement working.
  ASSERT_TRUE(*(*held)->step());
  EXPECT_EQ((*held)->int64_at(0), 2);
}

TEST(StatementCache, ReturnedStatementIsResetAndReused) {
  auto conn = memory_connection();
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (7, 0, 'x')").ok());
  const char* sql = "SELECT i FROM t WHERE i = ?1";
  sqlite3_stmt* first_handle = nullptr;
  {
    auto s = conn->prepare(sql);
    ASSERT_TRUE(s.ok());
    // Keeps the raw sqlite3_stmt pointer so identity can be compared after the wrapper is returned
    // at the end of scope.
    first_handle = (*s)->get();
    (*s)->bind(1, 7);
    ASSERT_TRUE(*(*s)->step());  // left mid-result on purpose
  }
  auto again = conn->prepare(sql);
  ASSERT_TRUE(again.ok());
  // The returned statement went back to the cache and is handed out again rather than compiled
  // anew.
  EXPECT_EQ((*again)->get(), first_handle);
  // Bindings were cleared: NULL matches nothing.
  EXPECT_FALSE(*(*again)->step());
}

TEST(Statement, TypedReadsRefuseNullAndWrongTypes) {
  auto conn = memory_connection();
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (NULL, 3, 'x')").ok());
  auto s = conn->prepare("SELECT i, r, s FROM t");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(*(*s)->step());
  auto i = (*s)->get_int64(0);
  ASSERT_FALSE(i.ok());
  // Typed getters fail with a message naming the stored type, index and column name. get_opt_int64
  // is the read that accepts NULL.
  EXPECT_EQ(i.error().message(), "Invalid column type Null at index: 0, name: i");
  EXPECT_FALSE((*(*s)->get_opt_int64(0)).has_value());
  EXPECT_DOUBLE_EQ(*(*s)->get_double(1), 3.0);  // an integer value reads as a real
  auto text_as_int = (*s)->get_int64(2);
  ASSERT_FALSE(text_as_int.ok());
  EXPECT_EQ(text_as_int.error().message(), "Invalid column type Text at index: 2, name: s");
}

TEST(Statement, HugeUnsignedLimitSaturates) {
  auto conn = memory_connection();
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1, 0, ''), (2, 0, '')").ok());
  auto s = conn->prepare("SELECT COUNT(*) FROM (SELECT i FROM t LIMIT ?1)");
  ASSERT_TRUE(s.ok());
  (*s)->bind(1, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(*(*s)->step());
  EXPECT_EQ((*s)->int64_at(0), 2);
  (*s)->reset();
  (*s)->bind(1, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE((*s)->step().ok());
}

TEST(Statement, BindErrorSurfacesAtStep) {
  auto conn = memory_connection();
  auto s = conn->prepare("SELECT ?1");
  ASSERT_TRUE(s.ok());
  (*s)->bind(5, 1);
  auto r = (*s)->step();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "column index out of range");
}

TEST(Transaction, RollsBackUnlessCommitted) {
  auto conn = memory_connection();
  {
    // tx leaves scope uncommitted, so the insert of 1 is rolled back. autocommit being true
    // confirms that nothing stays open.
    auto tx = Transaction::begin_immediate(*conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1, 0, '')").ok());
  }
  EXPECT_TRUE(conn->autocommit());
  {
    auto tx = Transaction::begin_deferred(*conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (2, 0, '')").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  auto s = conn->prepare("SELECT group_concat(i) FROM t");
  ASSERT_TRUE(*(*s)->step());
  // Only 2 survives, from the committed deferred transaction.
  EXPECT_EQ((*s)->text_view_at(0), "2");
}

TEST(Transaction, ControlStatementsReportErrorsAndStayUsable) {
  auto conn = memory_connection();
  auto outer = Transaction::begin_immediate(*conn);
  ASSERT_TRUE(outer.ok());
  // A second BEGIN fails with SQLite's message, and leaves the open transaction as it was.
  auto inner = Transaction::begin_immediate(*conn);
  ASSERT_FALSE(inner.ok());
  // The refused begin must not end outer. autocommit staying false, and the later insert and
  // commit succeeding, confirm this.
  EXPECT_NE(inner.error().message().find("within a transaction"), std::string::npos);
  EXPECT_FALSE(conn->autocommit());
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (7, 0, '')").ok());
  ASSERT_TRUE(outer->commit().ok());
  // A COMMIT with nothing open fails the same way; the statements still work afterwards.
  EXPECT_FALSE(conn->control(Connection::Control::kCommit).ok());
  // Several rounds show that begin and commit keep working on each reuse, not only once after the
  // failures.
  for (int round = 0; round < 3; ++round) {
    auto tx = Transaction::begin_immediate(*conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_TRUE(conn->autocommit());
  auto s = conn->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(*(*s)->step());
  // Only the row inserted inside outer remains; the empty rounds add nothing.
  EXPECT_EQ((*s)->int64_at(0), 1);
}

// A gate whose state the test sets; counts the waits asked of it.
struct FakeGate final : WriteGate {
  // Counts the call instead of blocking, so a test can tell whether a begin asked the gate to hold
  // it.
  void before_write() override { ++waits; }
  bool holding() override { return closed; }
  bool closed = false;
  int waits = 0;
};

TEST(Transaction, TryBeginNeverWaitsAtAClosedGate) {
  auto conn = memory_connection();
  FakeGate gate;
  conn->set_write_gate(&gate);
  gate.closed = true;
  // With the gate closed, the try variant returns kBusy at once and opens no transaction.
  Status refused = conn->control(Connection::Control::kTryBeginImmediate);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::kBusy);
  EXPECT_TRUE(conn->autocommit());
  gate.closed = false;
  ASSERT_TRUE(conn->control(Connection::Control::kTryBeginImmediate).ok());
  EXPECT_FALSE(conn->autocommit());
  ASSERT_TRUE(conn->control(Connection::Control::kCommit).ok());
  // Neither try-begin, whether refused or accepted, asked the gate to wait.
  EXPECT_EQ(gate.waits, 0);
  // The ordinary begin still asks the gate to hold it.
  ASSERT_TRUE(conn->control(Connection::Control::kBeginImmediate).ok());
  EXPECT_EQ(gate.waits, 1);
  // gate is destroyed before conn, so it is detached here to leave conn without a pointer to it.
  conn->set_write_gate(nullptr);
}

// Stands the process in a folder made for it and then removed, and back where it stood on
// destruction.
class InRemovedFolder {
 public:
  // back_ is opened on the starting folder before chdir, so fchdir can return there even after the
  // entered folder is deleted.
  explicit InRemovedFolder(const std::filesystem::path& folder)
      : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    std::filesystem::create_directory(folder);
    EXPECT_EQ(::chdir(folder.c_str()), 0);
    // Removing the folder while it is the working directory leaves the process in a directory that
    // no longer exists, which is the case under test.
    std::filesystem::remove(folder);
  }
  ~InRemovedFolder() {
    EXPECT_EQ(::fchdir(back_), 0);
    ::close(back_);
  }
  InRemovedFolder(const InRemovedFolder&) = delete;
  InRemovedFolder& operator=(const InRemovedFolder&) = delete;

 private:
  // Descriptor of the folder to return to; it is closed in the destructor.
  int back_;
};

TEST(Db, ARelativeNameWithoutAWorkingFolderNamesTheCause) {
  namespace fs = std::filesystem;
  // The process id in the name keeps concurrent test processes from sharing the folder.
  const fs::path root = fs::temp_directory_path() / ("tw_sqlite_cwd_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const std::string kCause =
      "cannot find the working folder (it was removed?): cd to a folder that exists, or give an "
      "absolute path";

  // With a working folder, a relative name that cannot be opened keeps SQLite's own error.
  {
    const auto missing =
        Db::open("tw_no_such_folder_" + std::to_string(getpid()) + "/x.db", kFlags);
    ASSERT_FALSE(missing.ok());
    // With a working folder present, the cause text does not appear and SQLite's own message comes
    // through unchanged.
    EXPECT_EQ(missing.error().message(), "unable to open database file");
    EXPECT_TRUE(require_working_folder("rel.db").ok());
  }
  {
    const InRemovedFolder gone(root / "gone");
    // absolute_file_name keeps a relative name relative, and never a URI or ":memory:".
    EXPECT_EQ(absolute_file_name("rel.db"), "./rel.db");
    EXPECT_EQ(absolute_file_name("a/../:memory:"), "./:memory:");
    // Both a bare relative name and absolute_file_name's "./"-prefixed form fail with kNotFound
    // and the cause text, rather than SQLite's generic message.
    for (const std::string& name : {std::string("rel.db"), absolute_file_name("sub/x.db")}) {
      SCOPED_TRACE(name);
      const auto opened = Db::open(name, kFlags);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().code(), ErrorCode::kNotFound);
      EXPECT_EQ(opened.error().message(), kCause);
    }
    // Absolute names do not need the working folder.
    EXPECT_TRUE(require_working_folder(root / "kept.db").ok());
    // For an absolute name, the a/.. step is folded away.
    EXPECT_EQ(absolute_file_name(root / "a/../kept.db"), (root / "kept.db").string());
    EXPECT_TRUE(Db::open((root / "kept.db").string(), kFlags).ok());
  }
  // The database opened by absolute path was created on disk while the working folder was gone.
  EXPECT_TRUE(fs::exists(root / "kept.db"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarnwick::store
