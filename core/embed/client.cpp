#include "core/embed/client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/config/config.hpp"
#include "core/net/http_client.hpp"
#include "core/net/strict_json.hpp"

namespace tarnwick::embed {
namespace {

using nlohmann::json;

std::string json_string(std::string_view s) {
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
    v.push_back(static_cast<float>(x.get<double>()));
  }
  return v;
}

Result<Vector> decode_reply(const std::string& body) {
  auto decoded = [&]() -> Result<std::optional<Vector>> {
    TW_ASSIGN_OR_RETURN(json root, net::parse_strict_json(body));
    TW_ASSIGN_OR_RETURN(const json* data, member(root, "data", "EmbedResponse"));
    if (!data->is_array()) return net::invalid_type(*data, "a sequence");
    std::optional<Vector> first;
    for (const auto& item : *data) {
      TW_ASSIGN_OR_RETURN(Vector v, decode_vector(item));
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

std::optional<EmbedConfig> config_from_env() {
  auto embed_api = config::setting("TARNWICK_EMBED_API");
  auto embed_key = config::setting("TARNWICK_EMBED_KEY");
  auto embed_model = config::setting("TARNWICK_EMBED_MODEL");
  auto llm_api = config::setting("TARNWICK_LLM_API");
  auto llm_key = config::setting("TARNWICK_LLM_KEY");
  auto api = embed_api ? std::move(embed_api) : std::move(llm_api);
  auto key = embed_key ? std::move(embed_key) : std::move(llm_key);
  if (!api || !key) return std::nullopt;
  return EmbedConfig{std::move(*api), std::move(*key),
                     embed_model ? std::move(*embed_model) : "text-embedding-3-small"};
}

EmbedClient::EmbedClient(EmbedConfig config)
    : config_(std::move(config)),
      http_(std::make_shared<const net::HttpClient>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout))) {}

std::string embed_request_body(std::string_view model, std::string_view text) {
  return "{\"model\":" + json_string(model) + ",\"input\":" + json_string(text) + "}";
}

Result<Vector> request_embedding(const EmbedClient& client, std::string_view text) {
  const EmbedConfig& cfg = client.config();
  if (net::has_control_chars(cfg.model)) {
    return Error(ErrorCode::kInvalidArgument, "model name contains control characters");
  }
  std::string_view base = cfg.api;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  TW_ASSIGN_OR_RETURN(net::HttpResponse response,
                      client.http().post_json(fmt::format("{}/embeddings", base), cfg.key,
                                              embed_request_body(cfg.model, text)));
  if (response.status < 200 || response.status > 299) {
    return Error(ErrorCode::kHttp, fmt::format("Embedding API returned status {}",
                                               net::status_text(response.status)));
  }
  return decode_reply(response.body);
}

}  // namespace tarnwick::embed
