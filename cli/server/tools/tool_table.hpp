// The catalogue of the seventeen MCP tools. A table is built per lookup and is cheap: the input
// schemas come shared from the per-thread caches. Tables are values; build one per thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/server/tool_call.hpp"
#include "cli/server/tools/schema.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::server::tools {

struct ToolEntry {
  std::string_view name;
  std::string_view description;
  SharedSchema input_schema;
  CallHandler call;
};

// What tools/list shows of a tool.
struct PublishedTool {
  std::string_view name;
  std::string_view description;
  SharedSchema input_schema;
};

// Keyed by name; std::map keeps the names in ascending byte order.
using ToolTable = std::map<std::string_view, ToolEntry>;

// All seventeen tools; an error only when a record's schema is inconsistent, which the fixed
// records never are.
[[nodiscard]] Result<ToolTable> build_tool_table();

// {"name", "description", "inputSchema"}
nlohmann::json to_json(const PublishedTool& tool);

}  // namespace tarnwick::cli::server::tools
