// Test support: a scripted OpenAI-compatible server (tests/support/fake_openai.py) run as a child
// process on 127.0.0.1, and the environment reset every model test starts with. One FakeOpenAi
// belongs to one test; its methods may be called from any thread.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tarnwick::testing_support {

// A config path that never exists.
inline constexpr const char* kNoConfigFile = "/nonexistent-tarnwick-test/config.json";

// Unsets DEEPSEEK_API_KEY, every TARNWICK_* variable and the proxy variables, then points
// TARNWICK_CONFIG at kNoConfigFile, so no test reaches a configured endpoint or a proxy.
void clear_model_env();

class FakeOpenAi {
 public:
  // Starts the server on `host` (a loopback address) and waits for its port; throws on failure.
  explicit FakeOpenAi(const std::string& host = "127.0.0.1");
  ~FakeOpenAi();
  FakeOpenAi(const FakeOpenAi&) = delete;
  FakeOpenAi& operator=(const FakeOpenAi&) = delete;

  int port() const { return port_; }
  // "http://host:port", no trailing slash.
  std::string url() const;

  // Queues one reply (or a JSON array of replies); see fake_openai.py for the members.
  void script(const nlohmann::json& reply);
  // Replaces the reply used for `path` when nothing is queued for it.
  void set_default(const std::string& path, nlohmann::json reply);
  // The requests received so far, oldest first.
  nlohmann::json requests() const;
  void reset();

 private:
  std::string control(const std::string& method, const std::string& route,
                      const std::string& body) const;

  std::string host_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace tarnwick::testing_support
