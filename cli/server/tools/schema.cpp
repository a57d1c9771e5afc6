/*
 * Turns a parameter record's field descriptors into a JSON Schema object, checks that its root
 * type is "object", strips "title" and "description" for publishing, and wraps the result in an
 * immutable shared pointer. property_schema builds each field's entry, generate_schema assembles
 * the whole schema, validate_input_schema filters it, and make_input_schema chains the two without
 * caching.
 */
#include "cli/server/tools/schema.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace tarnwick::cli::server::tools {
namespace {

using nlohmann::json;

// Maps a field kind to its JSON type and format; an optional field also admits null, so an
// optional kUnsigned field becomes {"format":"uint","minimum":0,"type":["integer","null"]}.
json property_schema(const FieldInfo& f) {
  json p = json::object();
  const char* type = "";
  switch (f.kind) {
    case FieldKind::kText:
      type = "string";
      break;
    case FieldKind::kInt64:
      type = "integer";
      p["format"] = "int64";
      break;
    case FieldKind::kUnsigned:
      type = "integer";
      p["format"] = "uint";
      p["minimum"] = 0;
      break;
    case FieldKind::kFloat:
      type = "number";
      p["format"] = "double";
      break;
    case FieldKind::kBool:
      type = "boolean";
      break;
    case FieldKind::kInt64List:
      type = "array";
      p["items"] = json{{"format", "int64"}, {"type", "integer"}};
      break;
  }
  if (f.required) {
    p["type"] = type;
  } else {
    p["type"] = json::array({type, "null"});
  }
  if (!f.description.empty()) p["description"] = f.description;
  return p;
}

// A short rendering of a JSON value with its kind, for diagnostics.
std::string describe(const json& v) {
  // The replace handler makes dump substitute invalid UTF-8 instead of throwing, so a diagnostic
  // can always be built.
  return fmt::format("{} {}", v.type_name(),
                     v.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

json generate_schema(const RecordInfo& record) {
  json schema = json::object();
  schema["type"] = "object";
  for (const FieldInfo& f : record.fields) {
    // operator[] and push_back turn a null member into an object or array on first use, so a
    // record without fields gets no "properties" and one without required fields gets no
    // "required".
    schema["properties"][std::string(f.name)] = property_schema(f);
    if (f.required) schema["required"].push_back(f.name);
  }
  if (!record.description.empty()) schema["description"] = record.description;
  if (!schema.contains("title")) schema["title"] = record.name;
  schema["$schema"] = kSchemaDialect;
  return schema;
}

Result<json> validate_input_schema(const json& schema) {
  if (!schema.is_object()) {
    return Error(ErrorCode::kInternal,
                 "Schema serialization produced non-object value: expected JSON object but got " +
                     describe(schema));
  }
  auto type = schema.find("type");
  if (type == schema.end()) {
    return Error(ErrorCode::kInternal,
                 "Schema is missing 'type' field. MCP specification requires inputSchema to have "
                 "root type 'object'.");
  }
  if (type->is_string()) {
    // A non-string type such as ["object","null"] falls through to the unexpected-format error
    // below.
    if (*type != "object") {
      return Error(ErrorCode::kInternal,
                   fmt::format("MCP specification requires tool inputSchema to have root type "
                               "'object', but found '{}'.",
                               type->get<std::string>()));
    }
    json published = schema;
    published.erase("title");
    published.erase("description");
    return published;
  }
  return Error(ErrorCode::kInternal,
               fmt::format("Schema 'type' field has unexpected format: {}. Expected \"object\".",
                           describe(*type)));
}

Result<SharedSchema> make_input_schema(const RecordInfo& record) {
  auto published = validate_input_schema(generate_schema(record));
  if (!published.ok()) return std::move(published).error();
  return SharedSchema(std::make_shared<const json>(std::move(published).value()));
}

SharedSchema empty_input_schema() {
  // Allocated once and never destroyed, so the shared schema stays valid even during static
  // destruction at exit.
  static const SharedSchema* schema = new SharedSchema(
      std::make_shared<const json>(json{{"properties", json::object()}, {"type", "object"}}));
  return *schema;
}

}  // namespace tarnwick::cli::server::tools
