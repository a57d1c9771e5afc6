// The persistent token index: postings of a chunk's or fact's tokens. Runs on the caller's
// connection and thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Posts every token of `text` (camelCase parts included) under `key`, in the order of first use;
// pairs already present are kept. A database error ends the call, and may leave some of the
// postings written: callers run it inside their own transaction.
[[nodiscard]] Status index_chunk(Connection& conn, std::string_view key, std::string_view text);

// As index_chunk for many (key, text) pairs, the postings written in (token, key) order: a bulk
// load then appends to the index's pages instead of scattering over them.
[[nodiscard]] Status index_chunks(Connection& conn,
                                  const std::vector<std::pair<std::string, std::string>>& chunks);

}  // namespace tarnwick::store
