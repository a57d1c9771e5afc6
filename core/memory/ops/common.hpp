// Small pieces shared by the memory operations: the scope check, detail-level costs, the
// token-budget closing line and the exception boundary every operation answers through. Pure
// helpers; safe from any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::memory {

class Memory;

// "user", "session" or "agent", byte for byte.
bool is_valid_scope(std::string_view scope);
// "❌ Invalid scope '{}' — use one of: user, session, agent".
std::string invalid_scope_answer(std::string_view scope);

// Estimated tokens of one rendered item: 25 at "l0", 60 at "l1", 100 at anything else.
size_t detail_cost(std::string_view level);
// "… {} more result(s) truncated (token budget)\n".
std::string truncated_line(size_t count);

// One more store change towards the next graph rebuild.
void count_change(Memory& memory);

// Runs `body`, which builds an operation's answer; an exception escaping it becomes
// `failure_prefix` followed by its message, so no operation ever throws to its caller.
template <class Body>
std::string answer_or(std::string_view failure_prefix, Body&& body) noexcept {
  try {
    try {
      return std::forward<Body>(body)();
    } catch (const std::exception& e) {
      return std::string(failure_prefix) + e.what();
    } catch (...) {
      return std::string(failure_prefix) + "unexpected error";
    }
  } catch (...) {
    return "❌";  // building the failure text itself ran out of memory
  }
}

}  // namespace tarnwick::memory
