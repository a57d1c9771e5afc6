/*
 * Turns a text into an embedding vector: builds the compact request body, POSTs it to the
 * configured endpoint and decodes the first vector of the reply. Decoding first tries UsualReply,
 * a one-pass scanner that declines anything outside a narrow shape, and otherwise falls back to
 * decode_full over nlohmann's complete parser; both read numbers the same way, so they yield the
 * same floats. Settings come from config::setting, with embedding values preferred over LLM ones.
 * PendingVector splits one exchange into sending and a later finish().
 */
#include "core/embed/client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/config/config.hpp"
#include "core/net/http_client.hpp"
#include "core/net/strict_json.hpp"

namespace tarnwick::embed {
namespace {

using nlohmann::json;

std::string json_string(std::string_view s) {
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing, so
  // the result is always a valid JSON string literal.
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A record may come as an object with its members or as an array of its member values in order.
Result<const json*> member(const json& record, const char* name, std::string_view record_name) {
  if (record.is_object()) {
    auto it = record.find(name);
    if (it == record.end()) {
      return Error(ErrorCode::kParse, fmt::format("missing field `{}`", name));
    }
    return &*it;
  }
  if (record.is_array()) {
    // Each record read here has one field, so its array form must have exactly one value: for
    // EmbedData, [[0.1,0.2]] yields [0.1,0.2] as the embedding.
    if (record.size() != 1) {
      return Error(ErrorCode::kParse, fmt::format("invalid length {}, expected struct {} with 1 "
                                                  "element",
                                                  record.size(), record_name));
    }
    return &record[0];
  }
  return net::invalid_type(record, fmt::format("struct {}", record_name));
}

Result<Vector> decode_vector(const json& item) {
  TW_ASSIGN_OR_RETURN(const json* embedding, member(item, "embedding", "EmbedData"));
  if (!embedding->is_array()) return net::invalid_type(*embedding, "a sequence");
  Vector v;
  v.reserve(embedding->size());
  for (const auto& x : *embedding) {
    if (!x.is_number()) return net::invalid_type(x, "f32");
    // Read as double, then narrowed to float; read_data narrows the double from read_number the
    // same way, so both paths give identical bits.
    v.push_back(static_cast<float>(x.get<double>()));
  }
  return v;
}

// Reads the usual reply shape in one pass; see read_usual_reply. Every read returns false to
// decline.
class UsualReply {
 public:
  explicit UsualReply(std::string_view s) : s_(s) {}

  // The whole body must be one object followed only by whitespace, and a vector must have been
  // taken: an empty "data" array leaves first_ unset and declines, so decode_full reports the
  // missing embedding.
  std::optional<Vector> read() {
    skip_ws();
    if (!read_object(0, [&](std::string_view key) {
          return key == "data" ? read_data() : read_value(1);
        })) {
      return std::nullopt;
    }
    skip_ws();
    if (p_ != s_.size() || !first_) return std::nullopt;
    return std::move(first_);
  }

 private:
  static constexpr int kMaxDepth = 32;
  static constexpr size_t kMaxMembers = 64;

  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }
  bool digit() const { return p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9'; }
  void skip_ws() {
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) {
      ++p_;
    }
  }
  bool eat(char c) {
    skip_ws();
    if (!at(c)) return false;
    ++p_;
    return true;
  }

  // A string of printable ASCII without escapes.
  bool read_string(std::string_view& out) {
    if (!eat('"')) return false;
    const size_t start = p_;
    for (; p_ < s_.size(); ++p_) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        out = s_.substr(start, p_ - start);
        ++p_;
        return true;
      }
      // Escapes, control bytes and non-ASCII are declined rather than decoded, which leaves such
      // bodies to the full parser and lets keys be compared as raw bytes.
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  }

  // A number, converted as the full parser converts it and as decode_vector then reads it: an
  // integer that fits 64 bits through the integer type, anything else to the nearest double.
  bool read_number(double& value) {
    skip_ws();
    const size_t start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    // A leading zero ends the integer part, as JSON requires: in "012" only "0" is read, the
    // caller then finds '1' where it expects ',' or ']', and the body is declined.
    if (at('0')) {
      ++p_;
    } else if (digit()) {
      while (digit()) ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (at('.')) {
      integer = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (at('e') || at('E')) {
      integer = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + p_;
    // Integers go through the integer types as the full parser stores them: "18446744073709551615"
    // fits uint64 and is converted from it, while "-9223372036854775809" fails int64 and falls
    // through to the double conversion below.
    if (integer) {
      if (negative) {
        int64_t x = 0;
        if (auto r = std::from_chars(first, last, x); r.ec == std::errc() && r.ptr == last) {
          value = static_cast<double>(x);
          return true;
        }
      } else {
        uint64_t x = 0;
        if (auto r = std::from_chars(first, last, x); r.ec == std::errc() && r.ptr == last) {
          value = static_cast<double>(x);
          return true;
        }
      }
    }
    // Rounded to nearest as strtod rounds; out of range goes to strtod itself.
    if (auto r = std::from_chars(first, last, value); r.ec == std::errc() && r.ptr == last) {
      return std::isfinite(value);
    }
    // A number of 64 or more characters is declined rather than copied, leaving it to the full
    // parser.
    char token[64];
    const size_t length = p_ - start;
    if (length >= sizeof token) return false;
    std::copy_n(first, length, token);
    token[length] = '\0';
    char* end = nullptr;
    value = std::strtod(token, &end);
    return end == token + length && std::isfinite(value);
  }

  // Any value, checked and skipped.
  bool read_value(int depth) {
    // The depth limit stops deep nesting from exhausting the stack through the recursion of
    // read_value, read_object and read_array.
    if (depth > kMaxDepth) return false;
    skip_ws();
    if (p_ >= s_.size()) return false;
    switch (s_[p_]) {
      case '{':
        return read_object(depth, [&](std::string_view) { return read_value(depth + 1); });
      case '[':
        return read_array([&] { return read_value(depth + 1); });
      case '"': {
        std::string_view unused;
        return read_string(unused);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        double unused = 0.0;
        return read_number(unused);
      }
    }
  }

  bool literal(std::string_view word) {
    // substr clamps at the end of the body, so a truncated "tru" compares unequal and is declined.
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // `member(key)` reads the member's value; keys must differ.
  template <class Member>
  bool read_object(int depth, const Member& member) {
    if (depth > kMaxDepth || !eat('{')) return false;
    // Keys are kept on the stack to find duplicates, so an object may hold at most kMaxMembers of
    // them; the check comes after reading a key, so the 65th member declines the body.
    std::string_view keys[kMaxMembers];
    size_t count = 0;
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!read_string(key) || !eat(':') || count == kMaxMembers) return false;
      for (size_t i = 0; i < count; ++i) {
        if (keys[i] == key) return false;
      }
      keys[count++] = key;
      if (!member(key)) return false;
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  template <class Element>
  bool read_array(const Element& element) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      if (!element()) return false;
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  // "data": items, each an object whose "embedding" is an array of numbers.
  bool read_data() {
    return read_array([&] {
      bool found = false;
      // Only the first item's numbers are kept; every later item is still checked for shape, as
      // decode_full decodes every item, but its numbers are dropped.
      const bool first = !first_;
      Vector v;
      if (!read_object(2, [&](std::string_view key) {
            if (key != "embedding") return read_value(3);
            found = true;
            return read_array([&] {
              double x = 0.0;
              if (!read_number(x)) return false;
              if (first) v.push_back(static_cast<float>(x));
              return true;
            });
          })) {
        return false;
      }
      // An item without "embedding" declines, matching the missing-field error decode_vector would
      // give.
      if (!found) return false;
      if (first) first_ = std::move(v);
      return true;
    });
  }

  std::string_view s_;
  size_t p_ = 0;
  std::optional<Vector> first_;
};

Result<Vector> decode_full(std::string_view body) {
  // Every failure inside this lambda, from parsing or from the shape, is reported below as one
  // kParse error with a common prefix.
  auto decoded = [&]() -> Result<std::optional<Vector>> {
    TW_ASSIGN_OR_RETURN(json root, net::parse_strict_json(body));
    TW_ASSIGN_OR_RETURN(const json* data, member(root, "data", "EmbedResponse"));
    if (!data->is_array()) return net::invalid_type(*data, "a sequence");
    std::optional<Vector> first;
    for (const auto& item : *data) {
      TW_ASSIGN_OR_RETURN(Vector v, decode_vector(item));
      // Every item is decoded, so a malformed later item fails the whole reply even though only
      // the first vector is returned.
      if (!first) first = std::move(v);
    }
    return first;
  }();
  if (!decoded.ok()) {
    return Error(ErrorCode::kParse, "error decoding response body: " + decoded.error().to_string());
  }
  if (!decoded->has_value()) return Error(ErrorCode::kParse, "No embedding in API response");
  return std::move(**decoded);
}

}  // namespace

std::optional<Vector> read_usual_reply(std::string_view body) {
  // The full parser reads a decimal point as the locale's; strtod here does the same only for
  // a point.
  const char* point = std::localeconv()->decimal_point;
  // Under a locale whose point is "," for instance, every body goes to decode_full.
  if (point == nullptr || point[0] != '.' || point[1] != '\0') return std::nullopt;
  return UsualReply(body).read();
}

Result<Vector> decode_reply(std::string_view body, bool full) {
  if (!full) {
    // A declined body is not an error here; it is read again by the full parser, which produces
    // the error text if there is one.
    if (auto v = read_usual_reply(body)) return std::move(*v);
  }
  return decode_full(body);
}

std::optional<EmbedConfig> config_from_env() {
  auto embed_api = config::setting("TARNWICK_EMBED_API");
  auto embed_key = config::setting("TARNWICK_EMBED_KEY");
  auto embed_model = config::setting("TARNWICK_EMBED_MODEL");
  auto llm_api = config::setting("TARNWICK_LLM_API");
  auto llm_key = config::setting("TARNWICK_LLM_KEY");
  // API and key are chosen independently: with only TARNWICK_EMBED_API and TARNWICK_LLM_KEY set,
  // that endpoint is used with the LLM key.
  auto api = embed_api ? std::move(embed_api) : std::move(llm_api);
  auto key = embed_key ? std::move(embed_key) : std::move(llm_key);
  if (!api || !key) return std::nullopt;
  return EmbedConfig{std::move(*api), std::move(*key),
                     embed_model ? std::move(*embed_model) : "text-embedding-3-small"};
}

// The HTTP handle is held through a shared_ptr, so copies of the client share one HttpClient and
// its overall request timeout.
EmbedClient::EmbedClient(EmbedConfig config)
    : config_(std::move(config)),
      http_(std::make_shared<const net::HttpClient>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout))) {}

std::string embed_request_body(std::string_view model, std::string_view text) {
  // Both values are JSON-escaped, so quotes or backslashes in the text cannot break the body.
  return "{\"model\":" + json_string(model) + ",\"input\":" + json_string(text) + "}";
}

PendingVector start_request_embedding(const EmbedClient& client, std::string_view text) {
  const EmbedConfig& cfg = client.config();
  // A model with control characters is refused as an early error held in the PendingVector;
  // nothing is sent.
  if (net::has_control_chars(cfg.model)) {
    return PendingVector(
        Error(ErrorCode::kInvalidArgument, "model name contains control characters"));
  }
  std::string_view base = cfg.api;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return PendingVector(client.http().start_post(fmt::format("{}/embeddings", base), cfg.key,
                                                embed_request_body(cfg.model, text)));
}

Result<Vector> PendingVector::finish() {
  if (early_) return std::move(*early_);
  if (!post_) return Error(ErrorCode::kInternal, "an embedding request was read twice");
  // The pending post is moved out and reset before it is finished, so a second finish() gets the
  // kInternal error instead of reading one reply twice.
  net::PendingPost post = std::move(*post_);
  post_.reset();
  TW_ASSIGN_OR_RETURN(net::HttpResponse response, post.finish());
  // Any status outside 200 to 299 is an error, and the body is not decoded.
  if (response.status < 200 || response.status > 299) {
    return Error(ErrorCode::kHttp, fmt::format("Embedding API returned status {}",
                                               net::status_text(response.status)));
  }
  // The fast one-pass reader is tried first, since full defaults to false.
  return decode_reply(response.body);
}

Result<Vector> request_embedding(const EmbedClient& client, std::string_view text) {
  // Sends and then waits at once, so no other work overlaps the exchange.
  return start_request_embedding(client, text).finish();
}

}  // namespace tarnwick::embed
