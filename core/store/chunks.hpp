// The chunk store: one row of `chunks` per distinct text. Runs on the caller's connection and
// thread; new ids take their sequence part from the process-wide CHUNK_ID_SEQ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/sqlite.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// The oldest chunk whose text equals `text` byte for byte, or a new chunk with the text's sparse
// code and an id made of the hint's first character ("c" when empty), `created_at` and a sequence
// value. Near-duplicates (sparse codes within 2 bits) are reported on standard error, never merged.
[[nodiscard]] Result<std::string> get_or_insert_chunk(Connection& conn, std::string_view text,
                                                      int64_t created_at, std::string_view id_hint);

}  // namespace tarnwick::store
