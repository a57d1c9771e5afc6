/*
 * Builds and sends one chat-completions request per call and turns the reply into plain text. chat
 * joins the base URL with "/chat/completions", builds the body with chat_request_body and posts it
 * with the bearer key. It accepts only a 2xx status, checks the whole reply shape in decode_reply
 * and returns the first choice's content after strip_code_fence. complete adds only the timeout
 * lookup, and complete_blocking forwards to complete. No state is kept between calls.
 */
#include "core/llm/client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/config/config.hpp"
#include "core/net/http_client.hpp"
#include "core/net/strict_json.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::llm {
namespace {

constexpr uint64_t kDefaultTimeoutSecs = 8;
constexpr std::string_view kFence = "```";

// Quotes and escapes `s` as a JSON string. Non-ASCII bytes stay as UTF-8, and invalid UTF-8 is
// replaced with U+FFFD instead of throwing, so any caller text can go into the body.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The shortest text that reads back as the same 32-bit float, always with a fraction or an
// exponent ("0.0", "0.2", "1e-7"); null when not finite.
std::string float_text(float v) {
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  const size_t e = s.find('e');
  if (e == std::string::npos) {
    // fmt prints a whole float without a point, e.g. 2.0f as "2", so ".0" is appended to give
    // "2.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // fmt writes "1e-07" / "1e+20"; the JSON convention here is "1e-7" / "1e20".
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  // Drops leading zeros but keeps at least one digit, because the bound is size - 1: "07" becomes
  // "7" and "00" stays "0". Example: "1e-07" becomes "1e-7".
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// Every field the reply shape needs is checked before any is used, so a malformed later choice
// fails the whole reply. Each shape error becomes kParse with the "error decoding response body: "
// prefix.
Result<std::string> decode_reply(const std::string& body) {
  auto fail = [](const Error& e) {
    return Error(ErrorCode::kParse, "error decoding response body: " + e.to_string());
  };
  auto parsed = net::parse_strict_json(body);
  if (!parsed.ok()) return fail(parsed.error());
  const nlohmann::json& root = *parsed;
  if (!root.is_object()) return fail(net::invalid_type(root, "struct ChatResponse"));
  auto choices = root.find("choices");
  if (choices == root.end()) return fail(Error(ErrorCode::kParse, "missing field `choices`"));
  if (!choices->is_array()) return fail(net::invalid_type(*choices, "a sequence"));
  // Every choice must decode, not only the first one that is used.
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return fail(net::invalid_type(choice, "struct Choice"));
    auto message = choice.find("message");
    if (message == choice.end()) return fail(Error(ErrorCode::kParse, "missing field `message`"));
    if (!message->is_object()) return fail(net::invalid_type(*message, "struct ChatMessage"));
    for (const char* field : {"role", "content"}) {
      auto it = message->find(field);
      if (it == message->end()) {
        return fail(Error(ErrorCode::kParse, fmt::format("missing field `{}`", field)));
      }
      if (!it->is_string()) return fail(net::invalid_type(*it, "a string"));
    }
  }
  // This is tested after the loop, so an empty array passes the shape checks and gets this
  // unprefixed message.
  if (choices->empty()) return Error(ErrorCode::kParse, "No choices in LLM response");
  return (*choices)[0]["message"]["content"].get<std::string>();
}

}  // namespace

std::optional<LlmConfig> config_from_env() {
  auto api = config::setting("TARNWICK_LLM_API");
  if (!api) return std::nullopt;
  auto key = config::setting("TARNWICK_LLM_KEY");
  if (!key) {
    // An empty variable counts as unset here, as for every other setting: no request ever goes
    // out with a blank bearer key.
    key = config::env_text("DEEPSEEK_API_KEY");
    if (key && key->empty()) key.reset();
  }
  if (!key) return std::nullopt;
  auto model = config::setting("TARNWICK_LLM_MODEL");
  return LlmConfig{std::move(*api), std::move(*key), model ? std::move(*model) : "deepseek-chat"};
}

uint64_t http_timeout_secs() {
  auto v = config::setting("TARNWICK_HTTP_TIMEOUT_SECS");
  if (!v) return kDefaultTimeoutSecs;
  std::string_view s = *v;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultTimeoutSecs;
  uint64_t n = 0;
  // Any non-digit, including a second sign or white space, gives the default rather than a partial
  // number.
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultTimeoutSecs;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // n * 10 + d fits exactly when n <= (max - d) / 10, so larger values fall back to the default.
    // Example: "+30" gives 30, while "0" gives 8.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return kDefaultTimeoutSecs;
    n = n * 10 + d;
  }
  return n == 0 ? kDefaultTimeoutSecs : n;
}

std::string chat_request_body(std::string_view model, std::string_view system_prompt,
                              std::string_view user_text, uint32_t max_tokens, float temperature) {
  std::string body;
  // The 160 extra bytes cover the fixed keys and the two numbers; escaping may still grow the
  // buffer.
  body.reserve(system_prompt.size() + user_text.size() + 160);
  body += "{\"model\":";
  body += json_string(model);
  body += ",\"messages\":[{\"role\":\"system\",\"content\":";
  body += json_string(system_prompt);
  body += "},{\"role\":\"user\",\"content\":";
  body += json_string(user_text);
  body += "}],\"max_tokens\":";
  body += std::to_string(max_tokens);
  body += ",\"temperature\":";
  body += float_text(temperature);
  body += "}";
  return body;
}

std::string strip_code_fence(std::string_view text) {
  std::string_view s = unicode::trim(text);
  // Text that does not start with a fence is only trimmed, even if it ends with one.
  if (s.substr(0, kFence.size()) != kFence) return std::string(s);
  while (s.substr(0, 7) == "```json") s.remove_prefix(7);
  while (s.substr(0, kFence.size()) == kFence) s.remove_prefix(kFence.size());
  // Example: "```json\n{\"a\":1}\n```" loses "```json" at the front and the closing "```" here.
  // The final trim then removes the newlines, leaving "{\"a\":1}".
  while (s.size() >= kFence.size() && s.substr(s.size() - kFence.size()) == kFence) {
    s.remove_suffix(kFence.size());
  }
  return std::string(unicode::trim(s));
}

Result<std::string> chat(const LlmConfig& config, std::string_view system_prompt,
                         std::string_view user_text, uint32_t max_tokens, float temperature,
                         uint64_t timeout_secs) {
  if (net::has_control_chars(config.model)) {
    return Error(ErrorCode::kInvalidArgument, "model name contains control characters");
  }
  std::string_view base = config.api;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string url = fmt::format("{}/chat/completions", base);
  // Clamping the seconds keeps the multiplication by 1000 within the milliseconds representation.
  // A huge setting becomes the longest representable timeout instead of overflowing.
  const uint64_t max_secs = static_cast<uint64_t>(std::chrono::milliseconds::max().count() / 1000);
  const net::HttpClient client(
      std::chrono::milliseconds(static_cast<int64_t>(std::min(timeout_secs, max_secs)) * 1000));
  TW_ASSIGN_OR_RETURN(net::HttpResponse response,
                      client.post_json(url, config.key,
                                       chat_request_body(config.model, system_prompt, user_text,
                                                         max_tokens, temperature)));
  // A status outside 200..299 is an error, and the body is not decoded.
  if (response.status < 200 || response.status > 299) {
    return Error(ErrorCode::kHttp,
                 fmt::format("LLM API returned status {}", net::status_text(response.status)));
  }
  TW_ASSIGN_OR_RETURN(std::string content, decode_reply(response.body));
  return strip_code_fence(content);
}

Result<std::string> complete(const LlmConfig& config, std::string_view system_prompt,
                             std::string_view user_text, uint32_t max_tokens, float temperature) {
  // http_timeout_secs() runs on every call, so each request uses the setting as read at that
  // moment.
  return chat(config, system_prompt, user_text, max_tokens, temperature, http_timeout_secs());
}

Result<std::string> complete_blocking(const LlmConfig& config, std::string_view system_prompt,
                                      std::string_view user_text, uint32_t max_tokens,
                                      float temperature) {
  return complete(config, system_prompt, user_text, max_tokens, temperature);
}

}  // namespace tarnwick::llm
