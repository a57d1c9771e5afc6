// Whole-database copies through SQLite's online backup: a copy holds every committed page, those
// still in the write-ahead log included, and never a half-written state. Safe from any thread.
#pragma once

#include <filesystem>

#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::store {

// Writes a standalone copy of the store to `dest` (no log beside it). The copy is made under a
// temporary name beside `dest`, synced and renamed into place, so `dest` holds either what it
// held before or the whole copy. `dest` must not be a database that anyone has open.
[[nodiscard]] Status backup_to(const CausalStore& store, const std::filesystem::path& dest);

}  // namespace tarnwick::store
