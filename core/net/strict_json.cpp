/*
 * Parses outside JSON text with nlohmann's callback parser. The callback keeps a stack with one
 * set of member names per open object and throws a private exception when the nesting is too deep
 * or a name repeats. Both that exception and the library's own exceptions come back as kParse
 * errors. json_type_name and invalid_type build the "invalid type: …, expected …" messages that
 * readers return when a parsed value has the wrong shape.
 */
#include "core/net/strict_json.hpp"

#include <fmt/format.h>

#include <set>
#include <stdexcept>
#include <vector>

namespace tarnwick::net {
namespace {

// A separate type lets the catch in parse_strict_json tell the callback's refusals apart from
// library errors, so its message is kept unchanged.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag helps nobody.
std::string without_tag(const char* what) {
  std::string s(what);
  // Text is cut only when it starts with '[' and a "] " follows; any other message is returned
  // whole.
  if (!s.empty() && s[0] == '[') {
    if (size_t end = s.find("] "); end != std::string::npos) s.erase(0, end + 2);
  }
  return s;
}

}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text, size_t max_depth) {
  using nlohmann::json;
  // Each object_start pushes a set and each object_end pops it. A name repeated in a sibling or a
  // nested object is therefore not a duplicate, while the same name twice in one object is.
  std::vector<std::set<std::string>> keys;
  auto check = [&](int depth, json::parse_event_t event, json& parsed) {
    // Every event is checked, not only object starts, so arrays count towards the limit as well.
    if (static_cast<size_t>(depth) > max_depth) throw Refused("recursion limit exceeded");
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::key:
        // insert reports false when the innermost open object already holds this name.
        if (!keys.back().insert(parsed.get<std::string>()).second) {
          throw Refused(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
        }
        break;
      case json::parse_event_t::object_end:
        keys.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    // The callback always returns true, so nothing is discarded. The last two arguments let
    // failures throw and make comments a parse error.
    return json::parse(text.begin(), text.end(), check, true, false);
  } catch (const Refused& e) {
    return Error(ErrorCode::kParse, e.what());
  } catch (const json::exception& e) {
    return Error(ErrorCode::kParse, without_tag(e.what()));
  }
}

std::string json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      // A boolean is named together with its value, so a message reads "boolean `true`".
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::string:
      // dump gives the JSON text with its quotes and escapes, so a string value appears as string
      // "abc".
      return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return fmt::format("number {}", v.dump());
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error invalid_type(const nlohmann::json& v, std::string_view expected) {
  return Error(ErrorCode::kParse,
               fmt::format("invalid type: {}, expected {}", json_type_name(v), expected));
}

}  // namespace tarnwick::net
