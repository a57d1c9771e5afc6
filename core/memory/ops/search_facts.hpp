// The flat-fact lookup: a listing without a query, otherwise semantic search when an embedding
// service answers and BM25 when not. Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::memory {

class Memory;

// Never fails: the answer's first bracketed word names the path taken ("[list]", "[semantic]",
// "[bm25]"); failures answer with a "❌" text.
std::string search_facts(Memory& memory, std::optional<std::string_view> query = std::nullopt,
                         std::optional<std::string_view> scope = std::nullopt,
                         std::optional<size_t> limit = std::nullopt);

}  // namespace tarnwick::memory
