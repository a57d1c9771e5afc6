// The MCP request handler of one session: the shared Memory its tool calls work on and the label of
// the kind of server. Immutable after construction, so one handler serves concurrent requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/mcp/session.hpp"

namespace tarnwick::memory {
class Memory;
}

namespace tarnwick::cli::server {

inline constexpr std::string_view kStdioServerLabel = "mcp-stdio";
inline constexpr std::string_view kHttpServerLabel = "mcp-http";

class MemoryServer final : public mcp::ServerHandler {
 public:
  MemoryServer(std::shared_ptr<memory::Memory> memory, std::string_view label)
      : memory_(std::move(memory)), label_(label) {}

  const std::shared_ptr<memory::Memory>& memory() const { return memory_; }
  std::string_view label() const { return label_; }

  mcp::Outcome handle(const mcp::Message& request, mcp::RequestContext& context) override;

 private:
  std::shared_ptr<memory::Memory> memory_;
  std::string label_;
};

}  // namespace tarnwick::cli::server
