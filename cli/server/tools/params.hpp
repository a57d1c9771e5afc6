// The parameter records of the MCP tools, their field descriptors (for the input schemas) and
// their decoding from a tool call's arguments object. Values and pure functions only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.hpp"

namespace tarnwick::cli::server::tools {

struct RecordDecisionParams {
  std::string decision;
  std::string outcome;
  std::string relation;
  std::string task_tag;
  std::optional<std::string> confidence_source;
  std::optional<std::string> context;
  std::optional<std::vector<int64_t>> influenced_by;
};

struct RememberParams {
  std::string messages;
  std::optional<std::string> date;
};

struct SearchCausalParams {
  std::optional<std::string> task_tag;
  std::optional<std::string> query;
  std::optional<uint64_t> limit;
  std::optional<std::string> detail_level;
  std::optional<uint64_t> max_tokens;
  std::optional<bool> explain;
};

struct RecordFactParams {
  std::string key;
  std::string value;
  std::optional<std::string> scope;
  std::optional<double> confidence;
  std::optional<bool> replace_same_key;
};

struct SearchFactsParams {
  std::optional<std::string> query;
  std::optional<std::string> scope;
  std::optional<uint64_t> limit;
};

struct SearchMemoryParams {
  std::string query;
  std::optional<std::string> task_tag;
  std::optional<std::string> scope;
  std::optional<uint64_t> limit;
  std::optional<std::string> detail_level;
  std::optional<uint64_t> max_tokens;
  std::optional<bool> explain;
};

struct TraceCauseParams {
  std::string outcome_description;
};

struct TraceCauseChainParams {
  std::string outcome_description;
  std::optional<uint64_t> max_depth;
  std::optional<double> min_confidence;
  std::optional<uint64_t> limit;
};

struct InvalidateDecisionParams {
  int64_t edge_id = 0;
  std::optional<std::string> reason;
};

struct ResolveUpdatesParams {
  std::optional<uint64_t> limit;
  std::optional<bool> apply;
};

struct SearchPatternsParams {
  std::optional<std::string> query;
  std::optional<std::string> task_tag;
  std::optional<uint64_t> limit;
};

struct InvalidatePatternParams {
  int64_t edge_id = 0;
  std::optional<std::string> reason;
};

struct CausalDirectoryParams {
  std::optional<uint64_t> limit;
};

struct InterventionQueryParams {
  std::string action;
  std::optional<std::string> task_tag;
  std::optional<uint64_t> max_depth;
  std::optional<uint64_t> limit;
};

struct CounterfactualParams {
  std::string decision;
  std::string alternative;
  std::optional<std::string> task_tag;
  std::optional<uint64_t> limit;
};

struct ReconstructLessonParams {
  std::string query;
  std::optional<uint64_t> max_edges;
  std::optional<uint64_t> calibrate;
};

enum class FieldKind { kText, kInt64, kUnsigned, kFloat, kBool, kInt64List };

struct FieldInfo {
  std::string_view name;
  FieldKind kind;
  bool required;
  std::string_view description;
};

struct RecordInfo {
  std::string_view name;              // "TraceCauseChainParams"
  std::string_view qualified_name;    // with its namespace, for diagnostics
  std::string_view description;       // empty when the record has none
  std::span<const FieldInfo> fields;  // declaration order
};

// The descriptor of a parameter record; lives for the whole process.
template <class Params>
const RecordInfo& record_info();

// Decodes a JSON object into the record. Members that name no field are skipped; the error message
// is the decoding text ("missing field `decision`", "invalid type: string \"x\", expected usize").
// The first failure in member-name order wins, and a bad value is reported before a missing field.
template <class Params>
[[nodiscard]] Result<Params> decode_params(const nlohmann::json& object);

}  // namespace tarnwick::cli::server::tools
