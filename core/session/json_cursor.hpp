// A strict, allocation-light reader of one JSON text, for decoding transcript lines into records:
// named members are read typed and may not repeat, other members are checked and skipped
// without being built, and free values (content blocks) become nlohmann values in which a
// repeated member name keeps its last value. Nesting is bounded. One cursor per thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::session {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text, size_t max_depth = 128)
      : s_(text), max_depth_(max_depth) {}

  // False once anything failed; every later call fails too.
  bool ok() const { return ok_; }

  // Opens an object; false (and failed) when the next value is not one.
  bool enter_object();
  // The next member of the innermost open object, or false at its end (or on failure; check
  // ok()). The key stays valid until the next call.
  bool next_member(std::string_view& key);

  // Opens an array; false (and failed) when the next value is not one.
  bool enter_array();
  // Moves to the next element of the innermost open array, or false at its end (or on failure).
  // `first` belongs to the caller: true before the first element.
  bool next_element(bool& first);

  // True, consuming it, when the next value is null.
  bool take_null();
  // True when the next value starts with `c` ('{', '[', '"', ...); consumes nothing.
  bool next_is(char c);

  bool read_string(std::string& out);
  // null gives nullopt; any other type fails.
  bool read_optional_string(std::optional<std::string>& out);
  bool read_value(nlohmann::json& out);
  bool skip_value();

  // Only white space remains.
  bool at_end();

 private:
  bool fail() { return ok_ = false; }
  void skip_ws();
  bool parse_string(std::string& out);        // at '"'
  bool scan_string(std::string_view& plain);  // at '"'; plain when it has no escape
  bool skip_string();
  bool parse_escape(std::string& out);  // after '\\'
  bool parse_number(nlohmann::json* out);
  bool parse_value(nlohmann::json* out, size_t depth);
  // After a member or element: a comma (more follow), the closing bracket, or a failure.
  enum class Step { kMore, kClosed, kFailed };
  Step after_item(char close);
  bool literal(std::string_view word);

  std::string_view s_;
  size_t i_ = 0;
  size_t depth_ = 0;  // open records
  size_t max_depth_;
  bool ok_ = true;
  bool first_member_ = true;
  std::string key_buf_;
};

}  // namespace tarnwick::session
