/*
 * Both embedding calls pass through block_on, which runs them on the caller's thread and returns
 * their results unchanged; the lambdas hold the caller's view, which stays valid for the call.
 */
#include "core/memory/blocking.hpp"

#include "core/embed/shared.hpp"

namespace tarnwick::memory {

Result<std::optional<embed::Vector>> embed_text_blocking(std::string_view text) {
  return block_on([text] { return embed::embed_text(text); });
}

Result<std::optional<embed::Vector>> embed_query_blocking(std::string_view query) {
  return block_on([query] { return embed::embed_query(query); });
}

}  // namespace tarnwick::memory
