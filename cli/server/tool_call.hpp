// The call wrappers of the MCP tools: decode the arguments, run the memory operation, count, time
// and log the call, and wrap the answer as a tool result. Stateless; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/mcp/jsonrpc.hpp"
#include "cli/mcp/session.hpp"
#include "cli/server/tools/params.hpp"

namespace tarnwick::memory {
class Memory;
}

namespace tarnwick::cli::server {

class MemoryServer;

// What a wrapper receives for one tools/call.
struct CallContext {
  const MemoryServer* service = nullptr;
  std::optional<nlohmann::json> arguments;  // the "arguments" object, absent when not given
  mcp::RequestContext* request = nullptr;   // not read by the wrappers
};

using CallHandler = mcp::Outcome (*)(CallContext);

// The tool without parameters (prediction_report) never decodes its arguments.
struct NoParams {};

using MemoryPtr = std::shared_ptr<memory::Memory>;

// Where the tools meet the memory operations: one entry per tool, taking the shared Memory and the
// decoded record (the wrappers have already filled counterfactual_query's limit and
// resolve_updates' apply). An unset entry answers kUnavailableAnswer.
struct ToolOperations {
  std::function<std::string(const MemoryPtr&, const tools::RecordDecisionParams&)> record_decision;
  std::function<std::string(const MemoryPtr&, const tools::RememberParams&)> remember;
  std::function<std::string(const MemoryPtr&, const tools::SearchCausalParams&)> search_causal;
  std::function<std::string(const MemoryPtr&, const tools::RecordFactParams&)> record_fact;
  std::function<std::string(const MemoryPtr&, const tools::SearchFactsParams&)> search_facts;
  std::function<std::string(const MemoryPtr&, const tools::SearchMemoryParams&)> search_memory;
  std::function<std::string(const MemoryPtr&, const tools::TraceCauseParams&)> trace_cause;
  std::function<std::string(const MemoryPtr&, const tools::TraceCauseChainParams&)>
      trace_cause_chain;
  std::function<std::string(const MemoryPtr&, const tools::InvalidateDecisionParams&)>
      invalidate_decision;
  std::function<std::string(const MemoryPtr&, const tools::ResolveUpdatesParams&)> resolve_updates;
  std::function<std::string(const MemoryPtr&, const tools::SearchPatternsParams&)> search_patterns;
  std::function<std::string(const MemoryPtr&, const tools::InvalidatePatternParams&)>
      invalidate_pattern;
  std::function<std::string(const MemoryPtr&, const tools::CausalDirectoryParams&)>
      causal_directory;
  std::function<std::string(const MemoryPtr&, const tools::InterventionQueryParams&)>
      intervention_query;
  std::function<std::string(const MemoryPtr&, const tools::CounterfactualParams&)>
      counterfactual_query;
  std::function<std::string(const MemoryPtr&, const NoParams&)> prediction_report;
  std::function<std::string(const MemoryPtr&, const tools::ReconstructLessonParams&)>
      reconstruct_lesson;
};

// The answer of a tool whose operation is not wired in.
inline constexpr std::string_view kUnavailableAnswer =
    "\u274C This tool is not available in this build";

// The process-wide table the wrappers call through.
const ToolOperations& tool_operations();

// Replaces the process-wide table for its lifetime (tests). Not safe against concurrent calls.
class ScopedToolOperations {
 public:
  explicit ScopedToolOperations(ToolOperations ops);
  ~ScopedToolOperations();
  ScopedToolOperations(const ScopedToolOperations&) = delete;
  ScopedToolOperations& operator=(const ScopedToolOperations&) = delete;

 private:
  ToolOperations previous_;
};

// "error" when the answer starts with the three bytes of U+274C, else "ok".
std::string_view answer_status(std::string_view answer);

// {"content": [{"type": "text", "text": text}], "isError": is_error}
nlohmann::json text_tool_result(std::string text, bool is_error);

// The call wrapper of the tool whose record is Params (NoParams: prediction_report).
template <class Params>
mcp::Outcome run_tool_call(CallContext context);

}  // namespace tarnwick::cli::server
