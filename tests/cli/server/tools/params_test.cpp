/*
 * Checks decode_params, which turns a JSON arguments object into a typed parameter record or an
 * error with fixed wording: "missing field", "invalid type" or "invalid value", with the offending
 * value quoted and the expected type named. decode_error reduces a result to its message, or an
 * empty string on success, so each case compares one string. The tests pin the order fields are
 * checked in, how numbers are read as usize or i64, which values count as absent, and, through
 * record_info, each record's field counts and required flags.
 */
#include "cli/server/tools/params.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tarnwick::cli::server::tools {
namespace {

using nlohmann::json;

// The decoding error text, or "" when the record decoded.
template <class P>
std::string decode_error(const char* args) {
  // nlohmann's json::parse throws on malformed text, so every input here must be valid JSON; only
  // decoding failures come back as messages.
  auto r = decode_params<P>(json::parse(args));
  return r.ok() ? "" : r.error().message();
}

// Each case gives its record type, its input and the exact expected message. Where an input has
// several faults, the one reported shows which check comes first.
TEST(DecodeParams, ErrorTextsFollowTheReaderConventions) {
  struct Case {
    const char* name;
    std::function<std::string()> run;
    const char* want;
  };
  // In the name-order case, query and limit are both ill-typed, and limit's error wins because
  // limit sorts before query. Integral floats print with a trailing ".0", such as 100.0 for 1e2.
  // Larger exponents print as 1e+20.
  const Case cases[] = {
      {"missing first required field", [] { return decode_error<RecordDecisionParams>("{}"); },
       "missing field `decision`"},
      {"task_tag is required for record_decision",
       [] {
         // relation is given a known word here, so the only fault left is the missing task_tag.
         return decode_error<RecordDecisionParams>(
             R"~({"decision":"a","outcome":"b","relation":"caused"})~");
       },
       "missing field `task_tag`"},
      {"bad value reported before missing field",
       [] { return decode_error<CounterfactualParams>(R"~({"decision":5})~"); },
       "invalid type: integer `5`, expected a string"},
      {"neither decision nor alternative", [] { return decode_error<CounterfactualParams>("{}"); },
       "missing field `decision`"},
      {"members are checked in name order",
       [] { return decode_error<SearchCausalParams>(R"~({"query":1,"limit":"x"})~"); },
       "invalid type: string \"x\", expected usize"},
      {"negative unsigned", [] { return decode_error<CausalDirectoryParams>(R"~({"limit":-1})~"); },
       "invalid value: integer `-1`, expected usize"},
      {"fractional unsigned",
       [] { return decode_error<CausalDirectoryParams>(R"~({"limit":2.5})~"); },
       "invalid type: floating point `2.5`, expected usize"},
      {"integral float is still a float",
       [] { return decode_error<CausalDirectoryParams>(R"~({"limit":5.0})~"); },
       "invalid type: floating point `5.0`, expected usize"},
      {"exponent form", [] { return decode_error<SearchFactsParams>(R"~({"limit":1e2})~"); },
       "invalid type: floating point `100.0`, expected usize"},
      {"i64 overflow",
       [] {
         // 9223372036854775808 is INT64_MAX plus one. nlohmann still parses it as an unsigned
         // integer, so the message calls it an integer, with the out-of-range note added.
         return decode_error<InvalidateDecisionParams>(R"~({"edge_id":9223372036854775808})~");
       },
       "invalid value: integer `9223372036854775808`, expected i64 (the id is out of range)"},
      {"i64 overflow past the unsigned range",
       [] {
         // 18446744073709551616 is UINT64_MAX plus one, too large for any integer type, so
         // nlohmann parses it as a double and the message shows the rounded float.
         return decode_error<InvalidateDecisionParams>(R"~({"edge_id":18446744073709551616})~");
       },
       "invalid value: floating point `1.8446744073709552e+19`, expected i64 (the id is out of "
       "range)"},
      {"i64 underflow by one",
       [] {
         // One below INT64_MIN cannot be a signed integer either, so it also arrives as a float.
         // By contrast, INT64_MIN itself is accepted in the test further down.
         return decode_error<InvalidatePatternParams>(R"~({"edge_id":-9223372036854775809})~");
       },
       "invalid value: floating point `-9.223372036854776e+18`, expected i64 (the id is out of "
       "range)"},
      {"list element past the i64 range",
       [] {
         // Each list element is range-checked like a scalar. The first element, 1, passes, and the
         // second is reported.
         return decode_error<RecordDecisionParams>(
             R"~({"decision":"a","outcome":"b","relation":"c","task_tag":"t",)~"
             R"~("influenced_by":[1,9223372036854775808]})~");
       },
       "invalid value: integer `9223372036854775808`, expected i64 (the id is out of range)"},
      {"fractional i64 is refused for its type",
       [] { return decode_error<InvalidateDecisionParams>(R"~({"edge_id":1.5})~"); },
       "invalid type: floating point `1.5`, expected i64"},
      {"i64 out of range in exponent form",
       [] { return decode_error<InvalidateDecisionParams>(R"~({"edge_id":1e20})~"); },
       "invalid value: floating point `1e+20`, expected i64 (the id is out of range)"},
      {"negative i64 out of range",
       [] { return decode_error<InvalidatePatternParams>(R"~({"edge_id":-1e19})~"); },
       "invalid value: floating point `-1e+19`, expected i64 (the id is out of range)"},
      {"in-range exponent form is still a float",
       [] { return decode_error<InvalidateDecisionParams>(R"~({"edge_id":1e3})~"); },
       "invalid type: floating point `1000.0`, expected i64"},
      {"null required",
       [] { return decode_error<TraceCauseParams>(R"~({"outcome_description":null})~"); },
       "invalid type: null, expected a string"},
      {"bool kind",
       [] { return decode_error<SearchMemoryParams>(R"~({"query":"q","explain":"yes"})~"); },
       "invalid type: string \"yes\", expected a boolean"},
      {"list element",
       [] {
         // Elements are checked one by one: 1 passes and the string "2" is refused with the
         // element type i64.
         return decode_error<RecordDecisionParams>(
             R"~({"decision":"a","outcome":"b","relation":"c","task_tag":"t","influenced_by":[1,"2"]})~");
       },
       "invalid type: string \"2\", expected i64"},
      {"list kind",
       [] {
         // An object where a list is expected is reported as a map against a sequence.
         return decode_error<RecordDecisionParams>(
             R"~({"decision":"a","outcome":"b","relation":"c","task_tag":"t","influenced_by":{}})~");
       },
       "invalid type: map, expected a sequence"},
      {"float kind",
       [] {
         // A boolean is refused for a f64 field, although an integer is accepted for it below.
         return decode_error<RecordFactParams>(R"~({"key":"k","value":"v","confidence":true})~");
       },
       "invalid type: boolean `true`, expected f64"},
  };
  // SCOPED_TRACE attaches the case name, so a failed comparison shows which case it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
}

// An empty object decodes exactly for the records that record_info lists with zero required fields
// in the table further down.
TEST(DecodeParams, RecordsWithoutRequiredFieldsAcceptEmptyObjects) {
  EXPECT_EQ(decode_error<SearchCausalParams>("{}"), "");
  EXPECT_EQ(decode_error<SearchFactsParams>("{}"), "");
  EXPECT_EQ(decode_error<ResolveUpdatesParams>("{}"), "");
  EXPECT_EQ(decode_error<SearchPatternsParams>("{}"), "");
  EXPECT_EQ(decode_error<CausalDirectoryParams>("{}"), "");
  // Every other record names its first required field.
  EXPECT_EQ(decode_error<RememberParams>("{}"), "missing field `messages`");
  EXPECT_EQ(decode_error<RecordFactParams>("{}"), "missing field `key`");
  EXPECT_EQ(decode_error<SearchMemoryParams>("{}"), "missing field `query`");
  EXPECT_EQ(decode_error<TraceCauseChainParams>("{}"), "missing field `outcome_description`");
  EXPECT_EQ(decode_error<InvalidatePatternParams>("{}"), "missing field `edge_id`");
  EXPECT_EQ(decode_error<InterventionQueryParams>("{}"), "missing field `action`");
  EXPECT_EQ(decode_error<ReconstructLessonParams>("{}"), "missing field `query`");
}

// null in an optional field is read as absent. Unknown keys such as extra are ignored. An empty
// list stays distinct from an absent one.
TEST(DecodeParams, ValuesAbsenceAndExtras) {
  auto dir = decode_params<CausalDirectoryParams>(json::parse(R"~({"limit":null})~"));
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(dir->limit.has_value());
  auto zero = decode_params<CausalDirectoryParams>(json::parse(R"~({"limit":0})~"));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->limit, std::optional<uint64_t>(0));
  // 18446744073709551615 is UINT64_MAX, the largest number nlohmann parses as an unsigned integer,
  // so it is the top of the accepted usize range.
  auto big = decode_params<SearchFactsParams>(json::parse(R"~({"limit":18446744073709551615})~"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*big->limit, UINT64_MAX);

  auto inv = decode_params<InvalidateDecisionParams>(
      json::parse(R"~({"edge_id":7,"reason":null,"extra":1})~"));
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->edge_id, 7);
  EXPECT_FALSE(inv->reason.has_value());
  // -9223372036854775808 is INT64_MIN. It still parses as a signed integer and is the lowest edge
  // id accepted.
  auto neg =
      decode_params<InvalidatePatternParams>(json::parse(R"~({"edge_id":-9223372036854775808})~"));
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg->edge_id, INT64_MIN);

  // The integer 1 is accepted for the f64 confidence field and read as 1.0.
  auto fact =
      decode_params<RecordFactParams>(json::parse(R"~({"key":"k","value":"v","confidence":1})~"));
  ASSERT_TRUE(fact.ok());
  EXPECT_EQ(fact->confidence, std::optional<double>(1.0));

  // base already holds all four required fields of RecordDecisionParams, so only influenced_by
  // varies between the three decodes.
  const char* base = R"~({"decision":"d","outcome":"o","relation":"caused","task_tag":"t")~";
  auto empty = decode_params<RecordDecisionParams>(
      json::parse(std::string(base) + R"~(,"influenced_by":[]})~"));
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->influenced_by.has_value());  // an empty list is not an absent one
  EXPECT_TRUE(empty->influenced_by->empty());
  auto absent = decode_params<RecordDecisionParams>(json::parse(std::string(base) + "}"));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->influenced_by.has_value());
  auto list = decode_params<RecordDecisionParams>(
      json::parse(std::string(base) + R"~(,"influenced_by":[3,-4]})~"));
  ASSERT_TRUE(list.ok());
  // Negative ids are accepted inside the list, as for a scalar edge id.
  EXPECT_EQ(*list->influenced_by, (std::vector<int64_t>{3, -4}));
  EXPECT_EQ(list->decision, "d");
  EXPECT_EQ(list->task_tag, "t");
}

// Pins, for each of the sixteen records, how many fields it has and how many are required. It also
// checks that every field has a description and that only text or int64 fields are required.
TEST(RecordInfo, FieldCountsAndRequiredFields) {
  struct Case {
    const RecordInfo& info;
    size_t fields;
    size_t required;
  };
  const Case cases[] = {
      {record_info<RecordDecisionParams>(), 7, 4},
      {record_info<RememberParams>(), 2, 1},
      {record_info<SearchCausalParams>(), 6, 0},
      {record_info<RecordFactParams>(), 5, 2},
      {record_info<SearchFactsParams>(), 3, 0},
      {record_info<SearchMemoryParams>(), 7, 1},
      {record_info<TraceCauseParams>(), 1, 1},
      {record_info<TraceCauseChainParams>(), 4, 1},
      {record_info<InvalidateDecisionParams>(), 2, 1},
      {record_info<ResolveUpdatesParams>(), 2, 0},
      {record_info<SearchPatternsParams>(), 3, 0},
      {record_info<InvalidatePatternParams>(), 2, 1},
      {record_info<CausalDirectoryParams>(), 1, 0},
      {record_info<InterventionQueryParams>(), 4, 1},
      {record_info<CounterfactualParams>(), 4, 2},
      {record_info<ReconstructLessonParams>(), 3, 1},
  };
  size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.info.name));
    EXPECT_EQ(c.info.fields.size(), c.fields);
    size_t required = 0;
    for (const auto& f : c.info.fields) {
      // The bool adds 1 for a required field and 0 otherwise.
      required += f.required;
      EXPECT_FALSE(f.description.empty());
      // Only texts and edge ids are ever required.
      if (f.required) {
        EXPECT_TRUE(f.kind == FieldKind::kText || f.kind == FieldKind::kInt64);
      }
    }
    EXPECT_EQ(required, c.required);
    total += c.info.fields.size();
  }
  // 56 is the sum of the per-row counts above, so adding or removing a row means updating this
  // total too.
  EXPECT_EQ(total, 56u);
}

}  // namespace
}  // namespace tarnwick::cli::server::tools
