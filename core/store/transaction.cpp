/*
 * Opens, commits and rolls back the guard's transaction through the connection's control calls; a
 * null connection pointer marks a finished guard, so commit then reports an error and rollback
 * does nothing.
 */
#include "core/store/transaction.hpp"

namespace tarnwick::store {

Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  TW_TRY(conn.control(Connection::Control::kBeginImmediate));
  // Reached only after BEGIN succeeded, so a guard never exists without an open transaction.
  return Transaction(&conn);
}

Result<Transaction> Transaction::begin_deferred(Connection& conn) {
  TW_TRY(conn.control(Connection::Control::kBeginDeferred));
  return Transaction(&conn);
}

// Also runs for moved-from guards, whose pointer is null, so it does nothing there.
Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!conn_) return Error(ErrorCode::kInternal, "transaction already finished");
  TW_TRY(conn_->control(Connection::Control::kCommit));
  // Cleared only after COMMIT succeeds.
  conn_ = nullptr;
  return ok_status();
}

void Transaction::rollback() {
  if (!conn_) return;
  // SQLite may already have rolled back by itself (after a disk-full or similar error).
  if (!conn_->autocommit()) (void)conn_->control(Connection::Control::kRollback);
  conn_ = nullptr;
}

}  // namespace tarnwick::store
