/*
 * Turns an MCP tool call into a memory operation and a text result. run_tool_call decodes the
 * call's arguments into the tool's parameter type, finds that type's operation through Tool<P> in
 * a table shared by the process, and runs it against the service's Memory. It then records a
 * metric and a log line and wraps the answer. The table starts from default_tool_operations, and
 * ScopedToolOperations can swap it for a scope; tool_operations reads whichever table is in force.
 */
#include "cli/server/tool_call.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/server/memory_server.hpp"
#include "core/memory/causal.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops.hpp"
#include "core/observability/metrics.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"

namespace tarnwick::cli::server {
namespace {

using nlohmann::json;
using namespace tools;

constexpr std::string_view kTarget = "tarnwick_cli::server";
constexpr std::string_view kDecodePrefix = "failed to deserialize parameters: ";

// The view points into `text`, so it is valid only while the parameters it came from live; each
// wrapper finishes its operation within that time.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Wraps one operation so that a server built without a Memory answers like an unwired tool
// rather than dereferencing nothing.
template <class P, class Op>
std::function<std::string(const MemoryPtr&, const P&)> wire(Op op) {
  return [op](const MemoryPtr& memory, const P& p) -> std::string {
    if (!memory) return std::string(kUnavailableAnswer);
    return op(*memory, p);
  };
}

// The memory operations are wired in here and nowhere else. Absent optional values stay absent so
// the operations apply their own defaults; the two the wrappers fill in arrive already set.
ToolOperations default_tool_operations() {
  using memory::Memory;
  ToolOperations ops;
  ops.record_decision = wire<RecordDecisionParams>([](Memory& m, const RecordDecisionParams& p) {
    return memory::record_decision(m, p.decision, p.outcome, p.relation, p.task_tag,
                                   view(p.confidence_source), view(p.context), p.influenced_by);
  });
  ops.remember = wire<RememberParams>([](Memory& m, const RememberParams& p) {
    return memory::remember(m, p.messages, view(p.date));
  });
  ops.search_causal = wire<SearchCausalParams>([](Memory& m, const SearchCausalParams& p) {
    return memory::search_causal(m, view(p.task_tag), view(p.query), p.limit, view(p.detail_level),
                                 p.max_tokens, p.explain);
  });
  ops.record_fact = wire<RecordFactParams>([](Memory& m, const RecordFactParams& p) {
    return memory::record_fact(m, p.key, p.value, view(p.scope), p.confidence,
                               p.replace_same_key.value_or(false));
  });
  ops.search_facts = wire<SearchFactsParams>([](Memory& m, const SearchFactsParams& p) {
    return memory::search_facts(m, view(p.query), view(p.scope), p.limit);
  });
  ops.search_memory = wire<SearchMemoryParams>([](Memory& m, const SearchMemoryParams& p) {
    return memory::search_memory(m, p.query, view(p.task_tag), view(p.scope), p.limit,
                                 view(p.detail_level), p.max_tokens, p.explain);
  });
  ops.trace_cause = wire<TraceCauseParams>([](Memory& m, const TraceCauseParams& p) {
    return memory::trace_cause(m, p.outcome_description);
  });
  ops.trace_cause_chain =
      wire<TraceCauseChainParams>([](Memory& m, const TraceCauseChainParams& p) {
        return memory::trace_cause_chain(m, p.outcome_description, p.max_depth, p.min_confidence,
                                         p.limit);
      });
  ops.invalidate_decision =
      wire<InvalidateDecisionParams>([](Memory& m, const InvalidateDecisionParams& p) {
        return memory::invalidate_decision(m, p.edge_id, view(p.reason));
      });
  ops.resolve_updates = wire<ResolveUpdatesParams>([](Memory& m, const ResolveUpdatesParams& p) {
    // An absent apply counts as false here only when the table is called directly; run_tool_call
    // has already set it.
    return memory::resolve_updates(m, p.limit, p.apply.value_or(false));
  });
  ops.search_patterns = wire<SearchPatternsParams>([](Memory& m, const SearchPatternsParams& p) {
    return memory::search_patterns(m, view(p.query), view(p.task_tag), p.limit);
  });
  ops.invalidate_pattern =
      wire<InvalidatePatternParams>([](Memory& m, const InvalidatePatternParams& p) {
        return memory::invalidate_pattern(m, p.edge_id, view(p.reason));
      });
  ops.causal_directory = wire<CausalDirectoryParams>([](Memory& m, const CausalDirectoryParams& p) {
    return memory::causal_directory(m, p.limit);
  });
  ops.intervention_query =
      wire<InterventionQueryParams>([](Memory& m, const InterventionQueryParams& p) {
        return memory::intervention_query(m, p.action, view(p.task_tag), p.max_depth, p.limit);
      });
  ops.counterfactual_query =
      wire<CounterfactualParams>([](Memory& m, const CounterfactualParams& p) {
        // This 5 applies only when the table is called directly; run_tool_call sets limit to 5
        // before any operation sees it.
        return memory::counterfactual_query(m, p.decision, p.alternative, view(p.task_tag),
                                            p.limit.value_or(5));
      });
  ops.prediction_report =
      wire<NoParams>([](Memory& m, const NoParams&) { return memory::prediction_report(m); });
  ops.reconstruct_lesson =
      wire<ReconstructLessonParams>([](Memory& m, const ReconstructLessonParams& p) {
        return memory::reconstruct_lesson(m, p.query, p.max_edges, p.calibrate);
      });
  return ops;
}

ToolOperations& table() {
  // Built on the first call and never destroyed, so the table is still there for calls made during
  // static destruction; every later call shares this one object.
  static ToolOperations* ops = new ToolOperations(default_tool_operations());
  return *ops;
}

template <class P>
struct Tool;

// Maps a parameter type to its tool name and its member of ToolOperations. #tool_name makes the
// name the member's own spelling, so TW_TOOL(NoParams, prediction_report) gives kName
// "prediction_report" for the metric and the log line. A parameter type can be mapped only once,
// since a second specialization of Tool<P> does not compile.
#define TW_TOOL(P, tool_name)                                                  \
  template <>                                                                  \
  struct Tool<P> {                                                             \
    static constexpr std::string_view kName = #tool_name;                      \
    static const auto& op(const ToolOperations& ops) { return ops.tool_name; } \
  };
TW_TOOL(RecordDecisionParams, record_decision)
TW_TOOL(RememberParams, remember)
TW_TOOL(SearchCausalParams, search_causal)
TW_TOOL(RecordFactParams, record_fact)
TW_TOOL(SearchFactsParams, search_facts)
TW_TOOL(SearchMemoryParams, search_memory)
TW_TOOL(TraceCauseParams, trace_cause)
TW_TOOL(TraceCauseChainParams, trace_cause_chain)
TW_TOOL(InvalidateDecisionParams, invalidate_decision)
TW_TOOL(ResolveUpdatesParams, resolve_updates)
TW_TOOL(SearchPatternsParams, search_patterns)
TW_TOOL(InvalidatePatternParams, invalidate_pattern)
TW_TOOL(CausalDirectoryParams, causal_directory)
TW_TOOL(InterventionQueryParams, intervention_query)
TW_TOOL(CounterfactualParams, counterfactual_query)
TW_TOOL(NoParams, prediction_report)
TW_TOOL(ReconstructLessonParams, reconstruct_lesson)
#undef TW_TOOL

int64_t elapsed_since(int64_t start_ns) {
  // Clamped at zero so a reading below `start` never gives a negative duration, which the unsigned
  // cast of the latency would turn into a huge number.
  return std::max<int64_t>(0, clock::monotonic_ns() - start_ns);
}

}  // namespace

// The table in force now: the defaults, or the one installed by the newest live
// ScopedToolOperations.
const ToolOperations& tool_operations() { return table(); }

// Installs `ops` and keeps the table it replaced, which the destructor puts back. Scopes must
// therefore end in reverse order of creation, or an older table is restored over a newer one.
ScopedToolOperations::ScopedToolOperations(ToolOperations ops)
    : previous_(std::exchange(table(), std::move(ops))) {}

ScopedToolOperations::~ScopedToolOperations() { table() = std::move(previous_); }

std::string_view answer_status(std::string_view answer) {
  // Only the first three bytes count: an answer starting with exactly these is "error", and any
  // other answer is "ok", including one shorter than three bytes.
  return answer.substr(0, 3) == "\xE2\x9D\x8C" ? "error" : "ok";
}

// Builds {"content":[{"type":"text","text":text}],"isError":is_error}.
json text_tool_result(std::string text, bool is_error) {
  json item = json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json result = json::object();
  result["content"] = json::array({std::move(item)});
  result["isError"] = is_error;
  return result;
}

template <class P>
mcp::Outcome run_tool_call(CallContext context) {
  // NoParams skips decoding, so a prediction_report call runs whatever arguments it carries.
  P params{};
  if constexpr (!std::is_same_v<P, NoParams>) {
    static const json kEmpty = json::object();
    // Absent arguments decode as an empty object, so a tool whose fields are all optional runs on
    // defaults, while a required field that is missing fails here as invalid params.
    auto decoded = decode_params<P>(context.arguments ? *context.arguments : kEmpty);
    if (!decoded.ok()) {
      return mcp::RpcError{mcp::kInvalidParams,
                           std::string(kDecodePrefix) + decoded.error().message()};
    }
    params = std::move(decoded).value();
  }
  // A table installed by ScopedToolOperations thus sees limit 5 and apply false already set, never
  // absent.
  if constexpr (std::is_same_v<P, CounterfactualParams>) {
    if (!params.limit) params.limit = 5;
  }
  if constexpr (std::is_same_v<P, ResolveUpdatesParams>) {
    if (!params.apply) params.apply = false;
  }

  const MemoryServer& service = *context.service;
  const int64_t start = clock::monotonic_ns();
  const auto& op = Tool<P>::op(tool_operations());
  // An empty slot in the table answers like a server without a Memory.
  std::string answer = op ? op(service.memory(), params) : std::string(kUnavailableAnswer);
  const std::string_view status = answer_status(answer);
  // Whole milliseconds, rounded down: 2,500,000 ns gives 2.
  const uint64_t latency_ms = static_cast<uint64_t>(elapsed_since(start) / 1'000'000);
  // Sets up the registry before the first record.
  observability::metrics_registry_once_init();
  // The clock is read again after the latency, so the metric's seconds can be slightly larger than
  // the logged milliseconds.
  const double seconds = static_cast<double>(elapsed_since(start)) / 1e9;
  observability::record_tool_call(service.label(), Tool<P>::kName, status, seconds);
  log::info(kTarget, "tool call",
            {{"tool", Tool<P>::kName},
             {"status", status},
             {"latency_ms", latency_ms},
             {"server", service.label()}});
  return text_tool_result(std::move(answer), false);
}

// Explicit instantiations for the seventeen parameter types let other files call run_tool_call
// without its definition. A new tool needs a line here as well as a TW_TOOL entry.
template mcp::Outcome run_tool_call<RecordDecisionParams>(CallContext);
template mcp::Outcome run_tool_call<RememberParams>(CallContext);
template mcp::Outcome run_tool_call<SearchCausalParams>(CallContext);
template mcp::Outcome run_tool_call<RecordFactParams>(CallContext);
template mcp::Outcome run_tool_call<SearchFactsParams>(CallContext);
template mcp::Outcome run_tool_call<SearchMemoryParams>(CallContext);
template mcp::Outcome run_tool_call<TraceCauseParams>(CallContext);
template mcp::Outcome run_tool_call<TraceCauseChainParams>(CallContext);
template mcp::Outcome run_tool_call<InvalidateDecisionParams>(CallContext);
template mcp::Outcome run_tool_call<ResolveUpdatesParams>(CallContext);
template mcp::Outcome run_tool_call<SearchPatternsParams>(CallContext);
template mcp::Outcome run_tool_call<InvalidatePatternParams>(CallContext);
template mcp::Outcome run_tool_call<CausalDirectoryParams>(CallContext);
template mcp::Outcome run_tool_call<InterventionQueryParams>(CallContext);
template mcp::Outcome run_tool_call<CounterfactualParams>(CallContext);
template mcp::Outcome run_tool_call<NoParams>(CallContext);
template mcp::Outcome run_tool_call<ReconstructLessonParams>(CallContext);

}  // namespace tarnwick::cli::server
