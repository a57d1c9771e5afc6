// A JSON object line whose members are plain values (strings, numbers, booleans, null), read by
// a fast reader for that shape; any other line is left to the full JSON parser. Pure functions;
// a FlatLine belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::cli::commands::io {

class FlatLine {
 public:
  // kOther: an array or object member (the full parser's lines only).
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kNull, kOther };

  struct Member {
    std::string_view key;
    Kind kind = Kind::kNull;
    size_t at = 0;  // a string: its start in the line or, when `decoded`, in the scratch text
    size_t size = 0;
    bool decoded = false;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
  };

  // Reads `line` (no surrounding white space expected beyond JSON's own) as one object of plain
  // members with distinct keys. False when the line is anything else: the caller then parses it
  // with the full parser, which decides. A true answer holds the values that parser gives.
  bool read(std::string_view line);
  // The members of a parsed object, as `read` would give them (nested values as kOther).
  void assign(const nlohmann::json& object);

  const Member* find(std::string_view key) const;
  std::string_view text(const Member& m) const {
    return std::string_view(m.decoded ? scratch_ : line_).substr(m.at, m.size);
  }

 private:
  bool string_at(size_t& i, Member& m);
  bool number_at(size_t& i, Member& m);

  std::string_view line_;
  std::vector<std::string> keys_;  // keys of a parsed object (reserved up front: views stay put)
  std::string scratch_;            // decoded strings
  std::vector<Member> members_;
};

}  // namespace tarnwick::cli::commands::io
