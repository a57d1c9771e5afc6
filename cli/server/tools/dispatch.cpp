/*
 * Routes one MCP request by its method name, either to a fixed answer or to a local helper. The
 * tools/list and tools/call paths, lookup_tool and sorted_tool_list each build a fresh tool table
 * with build_tool_table and keep nothing between calls. call_tool first checks `name` and
 * `arguments`, then refuses task-based calls, then looks up the handler in the table and runs it
 * with a CallContext. A handler's invalid-params error that begins with the decode prefix is
 * rewritten as a text tool result marked as an error.
 */
#include "cli/server/tools/dispatch.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "cli/server/memory_server.hpp"
#include "core/util/log.hpp"

namespace tarnwick::cli::server::tools {
namespace {

using nlohmann::json;

// call_tool compares the start of a handler's invalid-params message with this prefix to decide
// whether that error goes back to the client as a tool result.
constexpr std::string_view kDecodePrefix = "failed to deserialize parameters:";

// A table that fails to build becomes an internal error that carries the table's own message.
mcp::RpcError table_failure(const Error& e) {
  return mcp::RpcError{mcp::kInternalError, e.message()};
}

// The peer is optional: client info is only recorded when one is attached. An absent or non-string
// protocolVersion leaves `requested` empty, and it is passed to negotiate_protocol_version as is.
mcp::Outcome initialize(const mcp::Message& request, mcp::RequestContext& context) {
  if (context.peer != nullptr) context.peer->set_client_info(request.params);
  std::string_view requested;
  if (request.params.is_object()) {
    auto v = request.params.find("protocolVersion");
    if (v != request.params.end() && v->is_string()) requested = v->get_ref<const std::string&>();
  }
  json result = json::object();
  result["protocolVersion"] = mcp::negotiate_protocol_version(requested);
  result["capabilities"] = json{{"tools", json::object()}};
  result["serverInfo"] = json{{"name", kImplementationName}, {"version", kImplementationVersion}};
  return result;
}

mcp::Outcome list_tools() {
  auto table = build_tool_table();
  if (!table.ok()) return table_failure(table.error());
  json tools = json::array();
  for (const auto& [name, entry] : *table) {  // the map is already in name order
    tools.push_back(to_json(PublishedTool{entry.name, entry.description, entry.input_schema}));
  }
  json result = json::object();
  result["tools"] = std::move(tools);
  return result;
}

mcp::Outcome call_tool(const MemoryServer& server, const mcp::Message& request,
                       mcp::RequestContext& context) {
  const json& params = request.params;
  // A params value that is not an object is reported exactly like an object without `name`.
  if (!params.is_object()) return mcp::RpcError{mcp::kInvalidParams, "missing field `name`"};
  auto name_it = params.find("name");
  if (name_it == params.end()) return mcp::RpcError{mcp::kInvalidParams, "missing field `name`"};
  if (!name_it->is_string()) return mcp::RpcError{mcp::kInvalidParams, "`name` must be a string"};
  const std::string& name = name_it->get_ref<const std::string&>();
  std::optional<json> arguments;
  // A null `arguments` counts as absent; any other non-object value is refused before the tool is
  // looked up.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) return mcp::RpcError{mcp::kInvalidParams, "`arguments` must be an object"};
    arguments = *a;
  }

  // The task check runs before the table lookup. A known tool answers invalid params, while an
  // unknown name is logged and answers an internal error instead of "tool not found".
  if (auto task = params.find("task"); task != params.end() && !task->is_null()) {
    if (lookup_tool(name)) {
      return mcp::RpcError{mcp::kInvalidParams, "Tool does not support task-based invocation"};
    }
    log::info("tarnwick_cli::mcp", fmt::format("Enqueueing task for tool call: {}", name));
    return mcp::RpcError{mcp::kInternalError, "Task processing not implemented"};
  }

  CallHandler handler = nullptr;
  {
    auto table = build_tool_table();
    if (!table.ok()) return table_failure(table.error());
    auto it = table->find(name);
    if (it == table->end()) return mcp::RpcError{mcp::kInvalidParams, "tool not found"};
    handler = it->second.call;
  }
  mcp::Outcome outcome = handler(CallContext{&server, std::move(arguments), &context});
  if (auto* err = std::get_if<mcp::RpcError>(&outcome)) {
    // substr(0, n) on a shorter message returns the whole message, so the comparison just fails.
    // For example, "failed to deserialize parameters: missing field `query`" becomes a text result
    // with isError true.
    if (err->code == mcp::kInvalidParams &&
        std::string_view(err->message).substr(0, kDecodePrefix.size()) == kDecodePrefix) {
      return text_tool_result(std::move(err->message), true);
    }
  }
  return outcome;
}

}  // namespace

// Returns nullopt both when the table fails to build and when the name is unknown, so callers
// cannot tell those two cases apart.
std::optional<PublishedTool> lookup_tool(std::string_view name) {
  auto table = build_tool_table();
  if (!table.ok()) return std::nullopt;
  auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  return PublishedTool{it->second.name, it->second.description, it->second.input_schema};
}

// A table that fails to build yields an empty list rather than an error.
std::vector<PublishedTool> sorted_tool_list() {
  std::vector<PublishedTool> out;
  auto table = build_tool_table();
  if (!table.ok()) return out;
  out.reserve(table->size());
  for (const auto& [name, e] : *table)
    out.push_back(PublishedTool{e.name, e.description, e.input_schema});
  return out;
}

// ping and the listing methods get fixed empty answers. Any other method name comes back as
// method-not-found, with the name itself as the message.
mcp::Outcome dispatch_request(const MemoryServer& server, const mcp::Message& request,
                              mcp::RequestContext& context) {
  const std::string& m = request.method;
  if (m == "initialize") return initialize(request, context);
  if (m == "ping") return json::object();
  if (m == "tools/list") return list_tools();
  if (m == "tools/call") return call_tool(server, request, context);
  if (m == "completion/complete") return json{{"completion", json{{"values", json::array()}}}};
  if (m == "prompts/list") return json{{"prompts", json::array()}};
  if (m == "resources/list") return json{{"resources", json::array()}};
  if (m == "resources/templates/list") return json{{"resourceTemplates", json::array()}};
  return mcp::RpcError{mcp::kMethodNotFound, m};
}

}  // namespace tarnwick::cli::server::tools
