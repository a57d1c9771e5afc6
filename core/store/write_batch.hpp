// Single-row writes of a maintenance pass grouped into short transactions: at most a few hundred
// rows each, the connection released between them so other writers interleave. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/store/pool.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/transaction.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

class WriteBatch {
 public:
  static constexpr size_t kRowsPerTransaction = 256;

  explicit WriteBatch(const CausalStore& store, size_t rows = kRowsPerTransaction)
      : store_(store), rows_(rows == 0 ? 1 : rows) {}
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  // A batch left open is rolled back.
  ~WriteBatch() = default;

  // Runs one statement; `bind(Statement&)` binds its values. Returns the rows it changed.
  template <class Bind>
  [[nodiscard]] Result<int64_t> run(std::string_view sql, Bind&& bind) {
    if (!tx_) {
      TW_ASSIGN_OR_RETURN(auto conn, checkout_connection(store_));
      conn_.emplace(std::move(conn));
      TW_ASSIGN_OR_RETURN(auto tx, Transaction::begin_immediate(conn_->conn()));
      tx_.emplace(std::move(tx));
    }
    TW_ASSIGN_OR_RETURN(auto stmt, conn_->conn().prepare(sql));
    std::forward<Bind>(bind)(*stmt);
    TW_TRY(stmt->run());
    const int64_t changed = conn_->conn().changes();
    if (++pending_ >= rows_) TW_TRY(flush());
    return changed;
  }

  // Commits the open transaction, if any, and gives the connection back.
  [[nodiscard]] Status flush() {
    if (!tx_) return ok_status();
    Status st = tx_->commit();
    tx_.reset();
    conn_.reset();
    pending_ = 0;
    return st;
  }

 private:
  const CausalStore& store_;
  size_t rows_;
  size_t pending_ = 0;
  std::optional<PooledConn> conn_;  // declared before tx_, so released after it
  std::optional<Transaction> tx_;
};

}  // namespace tarnwick::store
