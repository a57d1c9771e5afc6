// The plain secondary indexes of the chunk and edge tables, dropped while a load fills an empty
// store and built again from their own SQL in the same transaction: one sorted build costs far
// less than as many scattered inserts, and a failure or rollback restores them as they were.
// Unique and partial indexes stay, and nothing is dropped where statistics tables exist (a drop
// would delete their rows). Used on the thread that holds the connection.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::commands::io {

class DeferredIndexes {
 public:
  // Drops the indexes, inside the caller's transaction, noting their SQL.
  [[nodiscard]] Status drop(store::Connection& conn);
  // Builds again every index drop() dropped.
  [[nodiscard]] Status restore(store::Connection& conn);

 private:
  std::vector<std::pair<std::string, std::string>> dropped_;  // (name, sql) in schema order
};

}  // namespace tarnwick::cli::commands::io
