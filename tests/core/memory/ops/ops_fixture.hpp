// A fresh store with a Memory over it, a clean model environment, and a scripted model server the
// tests can point chat and embedding settings at.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/distill/extract_items.hpp"
#include "core/embed/shared.hpp"
#include "core/memory/memory.hpp"
#include "tests/core/store/store_fixture.hpp"
#include "tests/support/fake_openai.hpp"

namespace tarnwick::memory::testing {

class OpsTest : public store::testing::StoreTest {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing_support::FakeOpenAi>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    testing_support::clear_model_env();
    embed::reset_shared_state_for_testing();
    distill::set_retry_settings_for_testing(std::nullopt);
    server_->reset();
    StoreTest::SetUp();
    memory_ = std::make_shared<Memory>(store(), "core");
  }
  void TearDown() override {
    memory_.reset();
    testing_support::clear_model_env();
    embed::reset_shared_state_for_testing();
    distill::set_retry_settings_for_testing(std::nullopt);
  }

  // Chat requests go to the scripted server.
  void use_llm() {
    setenv("TARNWICK_LLM_API", server_->url().c_str(), 1);
    setenv("TARNWICK_LLM_KEY", "test-key", 1);
  }
  // Embedding requests go to the scripted server (without chat settings).
  void use_embeddings() {
    setenv("TARNWICK_EMBED_API", server_->url().c_str(), 1);
    setenv("TARNWICK_EMBED_KEY", "test-key", 1);
    embed::reset_shared_state_for_testing();
  }
  // Every embedding request answers `vector` until changed.
  void embed_all_as(const nlohmann::json& vector) {
    server_->set_default("/embeddings", {{"embedding", vector}});
  }
  void chat_reply(const std::string& content) {
    server_->script({{"path", "/chat/completions"}, {"content", content}});
  }
  size_t requests_to(const std::string& suffix) const {
    size_t n = 0;
    for (const auto& r : server_->requests()) {
      const std::string path = r["path"].get<std::string>();
      if (path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        ++n;
      }
    }
    return n;
  }

  // A first build that failed is final: graph-backed reads then always fall back to the store.
  void without_graph() {
    std::lock_guard lock(memory_->graph_mu);
    memory_->graph.state = GraphState::kFailed;
  }

  Memory& memory() { return *memory_; }

  static inline std::unique_ptr<testing_support::FakeOpenAi> server_;
  std::shared_ptr<Memory> memory_;
};

}  // namespace tarnwick::memory::testing
