// JSON Schemas of the tool parameter records, as published in tools/list. Each thread generates a
// record's schema once and shares it afterwards; shared schemas are never mutated.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/server/tools/params.hpp"
#include "core/util/result.hpp"

namespace tarnwick::cli::server::tools {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

using SharedSchema = std::shared_ptr<const nlohmann::json>;

// The full generated schema of a record: "$schema", "description" (when the record has one),
// "properties", "required" (when a field is required), "title" and "type".
nlohmann::json generate_schema(const RecordInfo& record);

// The published input schema: the generated one without "title" and "description"; an error when
// the root "type" is not "object".
[[nodiscard]] Result<nlohmann::json> validate_input_schema(const nlohmann::json& schema);

// Generates and validates a record's input schema (uncached).
[[nodiscard]] Result<SharedSchema> make_input_schema(const RecordInfo& record);

// The published input schema of a record, from this thread's cache.
template <class Params>
[[nodiscard]] Result<SharedSchema> input_schema_for() {
  thread_local const Result<SharedSchema> cached = make_input_schema(record_info<Params>());
  return cached;
}

// {"properties": {}, "type": "object"}: the schema of a tool without parameters, one per process.
SharedSchema empty_input_schema();

}  // namespace tarnwick::cli::server::tools
