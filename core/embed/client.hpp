// The embeddings endpoint: its settings, a client carrying them with a shared HTTP handle, and one
// exchange turning a text into a vector. An EmbedClient is cheap to copy and may be used by many
// threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_client.hpp"
#include "core/util/result.hpp"

namespace tarnwick::embed {

using Vector = std::vector<float>;

struct EmbedConfig {
  std::string api;    // TARNWICK_EMBED_API, else TARNWICK_LLM_API
  std::string key;    // TARNWICK_EMBED_KEY, else TARNWICK_LLM_KEY
  std::string model;  // TARNWICK_EMBED_MODEL, else "text-embedding-3-small"
};

// Absent when no endpoint or no key setting exists; values are taken exactly as looked up.
std::optional<EmbedConfig> config_from_env();

class EmbedClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{8};

  // Every request of this client (and of its copies) is limited to kRequestTimeout overall.
  explicit EmbedClient(EmbedConfig config);

  const EmbedConfig& config() const { return config_; }
  const net::HttpClient& http() const { return *http_; }

 private:
  EmbedConfig config_;
  std::shared_ptr<const net::HttpClient> http_;
};

// One exchange: POST {"model","input"} to "<api without trailing />/embeddings" and return the
// first vector of the reply. Errors: the transport's, "Embedding API returned status {}", the
// decoding error, "No embedding in API response"; a key or model holding control characters is
// refused before anything is sent. Takes no lock and uses no cache.
[[nodiscard]] Result<Vector> request_embedding(const EmbedClient& client, std::string_view text);

// request_embedding in two steps: the request is sent at once and finish() reads the reply, so
// that the caller can do other work meanwhile. The client must outlive it.
class PendingVector {
 public:
  [[nodiscard]] Result<Vector> finish();

 private:
  friend PendingVector start_request_embedding(const EmbedClient& client, std::string_view text);
  explicit PendingVector(Error early) : early_(std::move(early)) {}
  explicit PendingVector(net::PendingPost post) : post_(std::move(post)) {}

  std::optional<Error> early_;  // refused before anything was sent
  std::optional<net::PendingPost> post_;
};

[[nodiscard]] PendingVector start_request_embedding(const EmbedClient& client,
                                                    std::string_view text);

// The first vector of a reply body, or the decoding error ("error decoding response body: …",
// "No embedding in API response"). The usual reply is read in one pass (read_usual_reply);
// anything else, or everything with `full`, through the complete JSON parser.
[[nodiscard]] Result<Vector> decode_reply(std::string_view body, bool full = false);

// The usual reply read in one pass without building a document: an object whose "data" is a
// non-empty array of objects, each with an "embedding" array of numbers, every string printable
// ASCII without escapes, no key twice in an object, nesting at most 32 deep. Anything else is
// declined (none). Where it reads a vector, the complete parser reads the same one, bit for bit.
std::optional<Vector> read_usual_reply(std::string_view body);

// The compact request body.
std::string embed_request_body(std::string_view model, std::string_view text);

}  // namespace tarnwick::embed
