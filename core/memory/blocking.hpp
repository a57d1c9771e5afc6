// How synchronous memory operations wait on chat and embedding requests: every request already
// runs to completion on the calling thread, so waiting is calling. Safe from any thread; creates
// no runtime and leaves no thread behind.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/embed/client.hpp"
#include "core/util/result.hpp"

namespace tarnwick::memory {

// Runs `request` on this thread and returns its own result unchanged.
template <class Request>
std::invoke_result_t<Request&&> block_on(Request&& request) {
  return std::forward<Request>(request)();
}

// embed::embed_text: a vector, none (no embedding settings) or an error.
[[nodiscard]] Result<std::optional<embed::Vector>> embed_text_blocking(std::string_view text);
// embed::embed_query: as above, for a search query.
[[nodiscard]] Result<std::optional<embed::Vector>> embed_query_blocking(std::string_view query);

}  // namespace tarnwick::memory
