// The persistent token index: postings of a chunk's or fact's tokens. Runs on the caller's
// connection and thread.
#pragma once

#include <string_view>

#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Posts every token of `text` (camelCase parts included) under `key`; pairs already present are
// kept. The first database error ends the call; postings written before it stay.
[[nodiscard]] Status index_chunk(Connection& conn, std::string_view key, std::string_view text);

}  // namespace tarnwick::store
