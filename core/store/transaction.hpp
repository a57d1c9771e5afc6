// A transaction guard on one connection: rolled back on destruction unless committed. Used by the
// thread that holds the connection.
#pragma once

#include <utility>

#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

class Transaction {
 public:
  // "BEGIN IMMEDIATE": takes the write lock at once (waiting up to the busy timeout), so a write
  // inside never fails on a snapshot that went stale.
  [[nodiscard]] static Result<Transaction> begin_immediate(Connection& conn);
  [[nodiscard]] static Result<Transaction> begin_deferred(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction stays open and the destructor rolls it back.
  [[nodiscard]] Status commit();
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once committed or rolled back
};

}  // namespace tarnwick::store
