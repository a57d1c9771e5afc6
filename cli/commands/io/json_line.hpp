// The byte-exact JSON writing of export lines and commit meta lines: members in the order the
// caller appends them, no white space, minimal string escaping. Commit hashes are computed over
// these bytes, so nothing here may change its output. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::cli::commands::io {

// Appends `s` as a JSON string: only the quotation mark, the backslash and U+0000..U+001F are
// escaped (\b \t \n \f \r, the rest as \u00XX); every other byte is copied as it is.
void append_json_string(std::string& out, std::string_view s);

// A finite float as the shortest decimal that reads back as the same value: positional when the
// first significant digit's power of ten lies in -5..15 (whole values keep ".0"), otherwise with
// a lower-case exponent (1e-6, 2.5e-9, 1e16). -0.0 stays "-0.0"; NaN and infinities are "null".
std::string format_json_float(double v);
// format_json_float's text appended to `out`.
void append_json_float(std::string& out, double v);

// Builds one compact JSON object member by member.
class JsonLine {
 public:
  // Room for a typical record line up front: one allocation instead of a growth series.
  JsonLine() {
    out_.reserve(256);
    out_.push_back('{');
  }

  JsonLine& str(std::string_view key, std::string_view value);
  // null when absent.
  JsonLine& opt_str(std::string_view key, const std::optional<std::string>& value);
  JsonLine& i64(std::string_view key, int64_t value);
  JsonLine& i64(std::string_view key, const std::optional<int64_t>& value);
  JsonLine& u64(std::string_view key, uint64_t value);
  JsonLine& f64(std::string_view key, double value);
  JsonLine& boolean(std::string_view key, const std::optional<bool>& value);
  JsonLine& null(std::string_view key);
  // A value already encoded as JSON.
  JsonLine& raw(std::string_view key, std::string_view json);

  std::string finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void key(std::string_view k);

  std::string out_;
  bool first_ = true;
};

}  // namespace tarnwick::cli::commands::io
