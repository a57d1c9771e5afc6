// Recording one flat fact (idempotent on key, value and scope), optionally retiring the other
// live values of the same key and scope, with its graph node and vector kept in step. Safe from
// any thread; blocks on the embedding request it makes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::memory {

class Memory;

// Never fails: an invalid scope or a failed write answers with a "❌" text.
std::string record_fact(Memory& memory, std::string_view key, std::string_view value,
                        std::optional<std::string_view> scope = std::nullopt,
                        std::optional<double> confidence = std::nullopt,
                        bool replace_same_key = false);

}  // namespace tarnwick::memory
