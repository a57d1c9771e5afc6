/*
 * Checks the tool table. It covers each tool's input schema, generated from its parameter record
 * and compared byte for byte. It checks the rules every published schema keeps, the name-sorted
 * list that tools/list sends, and the description texts. It also checks schema sharing between
 * lookups and validate_input_schema's root checks. generate_schema's output keeps title and
 * description, which validate_input_schema drops and published schemas lack. published_schema
 * looks a tool up by name and dumps its schema, so comparisons cover key order and every detail of
 * each property.
 */
#include "cli/server/tools/tool_table.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cli/server/tools/dispatch.hpp"

namespace tarnwick::cli::server::tools {
namespace {

using nlohmann::json;

// A missing tool yields an empty string after a non-fatal failure, so the comparison that follows
// also fails instead of dereferencing an empty optional.
std::string published_schema(std::string_view tool) {
  auto t = lookup_tool(tool);
  EXPECT_TRUE(t.has_value()) << tool;
  return t ? t->input_schema->dump() : "";
}

// Keys come out sorted because nlohmann objects are ordered maps. An optional field gets a type
// array ending in null and no entry in required. An unsigned field gets format uint and minimum 0,
// while int64 and double fields carry their format only.
TEST(ToolTable, SchemasAreByteExact) {
  EXPECT_EQ(
      published_schema("trace_cause_chain"),
      R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)~"
      R"~("limit":{"description":"Maximum causal chains to return (default 5)","format":"uint","minimum":0,"type":["integer","null"]},)~"
      R"~("max_depth":{"description":"Maximum hops to trace backward (default 3)","format":"uint","minimum":0,"type":["integer","null"]},)~"
      R"~("min_confidence":{"description":"Minimum confidence threshold for each hop (default 0.5)","format":"double","type":["number","null"]},)~"
      R"~("outcome_description":{"description":"Description of what went wrong","type":"string"}},)~"
      R"~("required":["outcome_description"],"type":"object"})~");
  EXPECT_EQ(
      published_schema("record_decision"),
      R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)~"
      R"~("confidence_source":{"description":"Confidence source. Use: temporal, rule, llm_inferred, or user_feedback","type":["string","null"]},)~"
      R"~("context":{"description":"Short description of the situation the decision was made in (environment, constraints, key parameters). Same task_tag + context ⇒ comparable branch (fork)","type":["string","null"]},)~"
      R"~("decision":{"description":"What you decided to do","type":"string"},)~"
      R"~("influenced_by":{"description":"Edge IDs from search results / record responses (the #N values) that influenced this decision — builds the influence chain for error-propagation tracing","items":{"format":"int64","type":"integer"},"type":["array","null"]},)~"
      R"~("outcome":{"description":"What actually happened as a result","type":"string"},)~"
      R"~("relation":{"description":"Relationship: caused, enabled, prevented, or no_effect","type":"string"},)~"
      R"~("task_tag":{"description":"Task category for future retrieval","type":"string"}},)~"
      R"~("required":["decision","outcome","relation","task_tag"],"type":"object"})~");
  EXPECT_EQ(
      published_schema("invalidate_decision"),
      R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)~"
      R"~("edge_id":{"description":"ID of the causal edge to invalidate","format":"int64","type":"integer"},)~"
      R"~("reason":{"description":"Reason for invalidation (optional, for confirmation only)","type":["string","null"]}},)~"
      R"~("required":["edge_id"],"type":"object"})~");
  EXPECT_EQ(
      published_schema("record_fact"),
      R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)~"
      R"~("confidence":{"description":"Confidence 0.0-1.0 (default 0.8)","format":"double","type":["number","null"]},)~"
      R"~("key":{"description":"Fact category: 'preference', 'tech_stack', 'config', 'project', ...","type":"string"},)~"
      R"~("replace_same_key":{"description":"If true, invalidate other valid facts with the same key and scope","type":["boolean","null"]},)~"
      R"~("scope":{"description":"Scope: user (default), session, or agent","type":["string","null"]},)~"
      R"~("value":{"description":"The fact itself","type":"string"}},)~"
      R"~("required":["key","value"],"type":"object"})~");
  EXPECT_EQ(
      published_schema("causal_directory"),
      R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)~"
      R"~("limit":{"description":"Maximum directory entries to return (default 20)","format":"uint","minimum":0,"type":["integer","null"]}},)~"
      R"~("type":"object"})~");
  // A tool with no parameters publishes only an empty properties object and the root type, with no
  // $schema key.
  EXPECT_EQ(published_schema("prediction_report"), R"~({"properties":{},"type":"object"})~");
}

// Each built entry must have an object root and no title, description or $defs. Any required list
// it has must be non-empty, and each property must be optional exactly when it is left out of
// required.
TEST(ToolTable, EveryPublishedSchemaIsWellFormed) {
  auto table = build_tool_table();
  ASSERT_TRUE(table.ok()) << table.error().to_string();
  ASSERT_EQ(table->size(), 17u);
  for (const auto& [name, entry] : *table) {
    SCOPED_TRACE(std::string(name));
    const json& s = *entry.input_schema;
    EXPECT_EQ(s.at("type"), "object");
    EXPECT_FALSE(s.contains("title"));
    EXPECT_FALSE(s.contains("description"));
    EXPECT_FALSE(s.contains("$defs"));
    if (s.contains("required")) {
      EXPECT_FALSE(s.at("required").empty());
    }
    for (const auto& [prop, ps] : s.at("properties").items()) {
      // A property counts as optional only when its type is an array. Its last element must be
      // null, and its presence in required must be the opposite of that.
      bool optional = ps.at("type").is_array();
      if (optional) {
        EXPECT_EQ(ps.at("type").back(), "null");
      }
      bool listed = s.contains("required") && std::find(s["required"].begin(), s["required"].end(),
                                                        prop) != s["required"].end();
      EXPECT_EQ(listed, !optional) << prop;
    }
    // The tool-name rule clients apply: at most 128 of [A-Za-z0-9_.-], no leading/trailing - or .
    EXPECT_LE(name.size(), 128u);
    for (char c : name)
      EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
    // An entry without a callable could be listed yet never run, so each one must have a call.
    EXPECT_NE(entry.call, nullptr);
  }
  // Records with no required field leave out the required key instead of publishing an empty
  // array.
  for (const char* none : {"search_causal", "search_facts", "resolve_updates", "search_patterns",
                           "causal_directory"}) {
    EXPECT_FALSE(table->at(none).input_schema->contains("required")) << none;
  }
}

// to_json of a list entry must give exactly three keys. The expected names are in plain byte
// order; for example, record_decision comes before record_fact, which comes before remember.
TEST(ToolTable, ListIsSortedByNameAndCarriesOnlyNameDescriptionSchema) {
  std::vector<std::string> names;
  for (const auto& t : sorted_tool_list()) {
    names.emplace_back(t.name);
    json j = to_json(t);
    EXPECT_EQ(j.size(), 3u);
    EXPECT_TRUE(j.contains("name") && j.contains("description") && j.contains("inputSchema"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "causal_directory", "counterfactual_query", "intervention_query",
                       "invalidate_decision", "invalidate_pattern", "prediction_report",
                       "reconstruct_lesson", "record_decision", "record_fact", "remember",
                       "resolve_updates", "search_causal", "search_facts", "search_memory",
                       "search_patterns", "trace_cause", "trace_cause_chain"}));
}

// Only the trace_cause_chain text is pinned in full. The other checks need just a suffix or a key
// phrase, and either capitalisation of rung-2 is accepted.
TEST(ToolTable, DescriptionsCarryTheirTexts) {
  EXPECT_EQ(
      lookup_tool("trace_cause_chain")->description,
      "Deep failure analysis: trace multi-hop causal chains backward from a bad outcome. Use "
      "when a single-hop trace doesn't reveal the root cause. E.g., 'service crashed' ← 'OOM' "
      "← 'cache had no TTL' ← 'Redis configured without expiry'. Parameters: "
      "outcome_description, max_depth (default 3), min_confidence (default 0.5), limit "
      "(default 5).");
  EXPECT_TRUE(lookup_tool("resolve_updates")
                  ->description.ends_with("Preview by default — pass apply=true to write."));
  auto contains = [](std::string_view tool, std::string_view part) {
    return lookup_tool(tool)->description.find(part) != std::string_view::npos;
  };
  EXPECT_TRUE(contains("intervention_query", "rung-2 (interventional)") ||
              contains("intervention_query", "Rung-2 (interventional)"));
  EXPECT_TRUE(contains("intervention_query", "BEFORE"));
  EXPECT_TRUE(contains("counterfactual_query", "BEFORE"));
  EXPECT_TRUE(contains("counterfactual_query", "prediction_report"));
  EXPECT_TRUE(contains("counterfactual_query", "rung-3"));
  EXPECT_TRUE(contains("reconstruct_lesson", "calibrate=N"));
}

// Two lookups on one thread must return the same schema object. A lookup on another thread is
// compared only by its dump.
TEST(ToolTable, SchemasAreSharedWithinAThreadAndEqualAcrossThreads) {
  auto a = lookup_tool("search_memory");
  auto b = lookup_tool("search_memory");
  EXPECT_EQ(a->input_schema.get(), b->input_schema.get());  // not regenerated or copied
  std::string other;
  // Joining before the comparison ensures other has been written before it is read.
  std::thread([&] { other = lookup_tool("search_memory")->input_schema->dump(); }).join();
  EXPECT_EQ(other, a->input_schema->dump());
}

// Each malformed root gives its own message. A root that is an array of types, even one containing
// object, is refused. On success, title and description are removed and other keys such as x are
// kept.
TEST(InputSchemaValidation, RootTypeMustBeObject) {
  struct Case {
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {R"~({"properties":{}})~",
       "Schema is missing 'type' field. MCP specification requires inputSchema to have root type "
       "'object'."},
      {R"~({"type":"array"})~",
       "MCP specification requires tool inputSchema to have root type 'object', but found "
       "'array'."},
      {R"~({"type":["object","null"]})~",
       "Schema 'type' field has unexpected format: array [\"object\",\"null\"]. Expected "
       "\"object\"."},
      {R"~([1])~",
       "Schema serialization produced non-object value: expected JSON object but got array [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto r = validate_input_schema(json::parse(c.schema));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto ok = validate_input_schema(
      json::parse(R"~({"type":"object","title":"T","description":"D","x":1})~"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->dump(), R"~({"type":"object","x":1})~");
}

// The raw generated schema carries the record type's name as title, the record's description and
// $schema. A record with no description of its own gets no description key.
TEST(SchemaGenerator, GeneratedSchemaKeepsTitleAndDescription) {
  json s = generate_schema(record_info<RememberParams>());
  EXPECT_EQ(s.at("title"), "RememberParams");
  EXPECT_EQ(s.at("description"),
            "Parameters for remember — auto-extract memories from conversation text");
  EXPECT_EQ(s.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_FALSE(generate_schema(record_info<TraceCauseParams>()).contains("description"));
}

}  // namespace
}  // namespace tarnwick::cli::server::tools
