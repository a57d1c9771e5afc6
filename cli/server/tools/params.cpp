/*
 * Describes each tool parameter record once, as a compile-time tuple of field name, member pointer
 * and description. From that one list it derives both the published field metadata (record_info)
 * and a JSON decoder (decode_params). Decoding walks the object's keys, matches each key to a
 * field by name, reads it with the read overload chosen by the member's type, and then checks that
 * every required field was seen. Keys that match no field are ignored. Error texts follow the
 * "invalid type/value: …, expected …" wording, and both templates are explicitly instantiated for
 * each record at the end.
 */
#include "cli/server/tools/params.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tarnwick::cli::server::tools {
namespace {

using nlohmann::json;

// Binds one JSON key to one record member, together with the description published for it.
template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  std::string_view description;
};

// A std::optional member marks a field as not required, and a JSON null clears it.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Strips std::optional so that kind_of sees the inner type of optional and required fields alike.
template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

// Maps a member type to the published FieldKind. Only these six types are allowed; any other
// member type fails the static_assert at compile time.
template <class V>
constexpr FieldKind kind_of() {
  if constexpr (std::is_same_v<V, std::string>)
    return FieldKind::kText;
  else if constexpr (std::is_same_v<V, int64_t>)
    return FieldKind::kInt64;
  else if constexpr (std::is_same_v<V, uint64_t>)
    return FieldKind::kUnsigned;
  else if constexpr (std::is_same_v<V, double>)
    return FieldKind::kFloat;
  else if constexpr (std::is_same_v<V, bool>)
    return FieldKind::kBool;
  else {
    static_assert(std::is_same_v<V, std::vector<int64_t>>);
    return FieldKind::kInt64List;
  }
}

// The record's name, description line and fields, in declaration order.
template <class R>
struct Spec;

// #f stringizes the member name, so the JSON key is always spelled exactly like the C++ member.
// decltype keeps the declared type, std::optional included.
#define TW_FIELD(R, f, d) \
  Field<R, decltype(R::f)> { #f, &R::f, d }

template <>
struct Spec<RecordDecisionParams> {
  using R = RecordDecisionParams;
  // kName is also used in the "struct …" type error and in the qualified name built by
  // record_info.
  static constexpr std::string_view kName = "RecordDecisionParams";
  static constexpr std::string_view kDescription =
      "Parameters for recording a decision and its outcome";
  // The tuple order sets the order of the published FieldInfo array and of the `seen` flags in
  // decode_params, and the order in which missing fields are checked.
  static constexpr auto kFields = std::make_tuple(
      TW_FIELD(R, decision, "What you decided to do"),
      TW_FIELD(R, outcome, "What actually happened as a result"),
      TW_FIELD(R, relation, "Relationship: caused, enabled, prevented, or no_effect"),
      TW_FIELD(R, task_tag, "Task category for future retrieval"),
      TW_FIELD(R, confidence_source,
               "Confidence source. Use: temporal, rule, llm_inferred, or user_feedback"),
      TW_FIELD(
          R, context,
          "Short description of the situation the decision was made in (environment, "
          "constraints, key parameters). Same task_tag + context \u21D2 comparable branch (fork)"),
      TW_FIELD(R, influenced_by,
               "Edge IDs from search results / record responses (the #N values) that influenced "
               "this decision \u2014 builds the influence chain for error-propagation tracing"));
};

template <>
struct Spec<RememberParams> {
  using R = RememberParams;
  static constexpr std::string_view kName = "RememberParams";
  static constexpr std::string_view kDescription =
      "Parameters for remember \u2014 auto-extract memories from conversation text";
  static constexpr auto kFields =
      std::make_tuple(TW_FIELD(R, messages, "Conversation text to extract memories from"),
                      TW_FIELD(R, date, "Session date (YYYY-MM-DD), defaults to today"));
};

template <>
struct Spec<SearchCausalParams> {
  using R = SearchCausalParams;
  static constexpr std::string_view kName = "SearchCausalParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields = std::make_tuple(
      TW_FIELD(R, task_tag, "Task category to search within"),
      TW_FIELD(R, query, "Text to match against past decisions and outcomes"),
      TW_FIELD(R, limit, "Maximum results to return (default 5)"),
      TW_FIELD(R, detail_level, "Detail level: l0 (summary), l1 (overview), l2 (full, default)"),
      TW_FIELD(R, max_tokens, "Max output tokens (0 = unlimited, default 0)"),
      TW_FIELD(R, explain, "Explain recall provenance per result (default false)"));
};

template <>
struct Spec<RecordFactParams> {
  using R = RecordFactParams;
  static constexpr std::string_view kName = "RecordFactParams";
  static constexpr std::string_view kDescription = "Parameters for recording a flat fact";
  static constexpr auto kFields = std::make_tuple(
      TW_FIELD(R, key, "Fact category: 'preference', 'tech_stack', 'config', 'project', ..."),
      TW_FIELD(R, value, "The fact itself"),
      TW_FIELD(R, scope, "Scope: user (default), session, or agent"),
      TW_FIELD(R, confidence, "Confidence 0.0-1.0 (default 0.8)"),
      TW_FIELD(R, replace_same_key,
               "If true, invalidate other valid facts with the same key and scope"));
};

template <>
struct Spec<SearchFactsParams> {
  using R = SearchFactsParams;
  static constexpr std::string_view kName = "SearchFactsParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields =
      std::make_tuple(TW_FIELD(R, query, "Text to match against fact keys and values"),
                      TW_FIELD(R, scope, "Only return facts of this scope"),
                      TW_FIELD(R, limit, "Maximum results to return (default 5)"));
};

template <>
struct Spec<SearchMemoryParams> {
  using R = SearchMemoryParams;
  static constexpr std::string_view kName = "SearchMemoryParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields = std::make_tuple(
      TW_FIELD(R, query, "Text matched against ALL memory layers at once"),
      TW_FIELD(R, task_tag, "Task category filter applied to causal episodes"),
      TW_FIELD(R, scope, "Scope filter applied to facts"),
      TW_FIELD(R, limit, "Maximum fused results to return (default 10)"),
      TW_FIELD(R, detail_level, "Detail level: l0 (pointer), l1 (overview), l2 (full, default)"),
      TW_FIELD(R, max_tokens, "Max output tokens (0 = unlimited, default 0)"),
      TW_FIELD(R, explain, "Explain recall provenance per result (default false)"));
};

template <>
struct Spec<TraceCauseParams> {
  using R = TraceCauseParams;
  static constexpr std::string_view kName = "TraceCauseParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields =
      std::make_tuple(TW_FIELD(R, outcome_description, "Description of what went wrong"));
};

template <>
struct Spec<TraceCauseChainParams> {
  using R = TraceCauseChainParams;
  static constexpr std::string_view kName = "TraceCauseChainParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields = std::make_tuple(
      TW_FIELD(R, outcome_description, "Description of what went wrong"),
      TW_FIELD(R, max_depth, "Maximum hops to trace backward (default 3)"),
      TW_FIELD(R, min_confidence, "Minimum confidence threshold for each hop (default 0.5)"),
      TW_FIELD(R, limit, "Maximum causal chains to return (default 5)"));
};

template <>
struct Spec<InvalidateDecisionParams> {
  using R = InvalidateDecisionParams;
  static constexpr std::string_view kName = "InvalidateDecisionParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields = std::make_tuple(
      TW_FIELD(R, edge_id, "ID of the causal edge to invalidate"),
      TW_FIELD(R, reason, "Reason for invalidation (optional, for confirmation only)"));
};

template <>
struct Spec<ResolveUpdatesParams> {
  using R = ResolveUpdatesParams;
  static constexpr std::string_view kName = "ResolveUpdatesParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields = std::make_tuple(
      TW_FIELD(R, limit, "Max candidates to judge this call (default 20)"),
      TW_FIELD(R, apply, "Preview by default; set true to actually write the supersession marks"));
};

template <>
struct Spec<SearchPatternsParams> {
  using R = SearchPatternsParams;
  static constexpr std::string_view kName = "SearchPatternsParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields =
      std::make_tuple(TW_FIELD(R, query, "Text to match against patterns or endpoint decisions"),
                      TW_FIELD(R, task_tag, "Task category filter (matches either endpoint)"),
                      TW_FIELD(R, limit, "Maximum results to return (default 10)"));
};

template <>
struct Spec<InvalidatePatternParams> {
  using R = InvalidatePatternParams;
  static constexpr std::string_view kName = "InvalidatePatternParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields = std::make_tuple(
      TW_FIELD(R, edge_id, "ID of the meta-causal (pattern) edge to invalidate"),
      TW_FIELD(R, reason, "Reason for invalidation (optional, for confirmation only)"));
};

template <>
struct Spec<CausalDirectoryParams> {
  using R = CausalDirectoryParams;
  static constexpr std::string_view kName = "CausalDirectoryParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields =
      std::make_tuple(TW_FIELD(R, limit, "Maximum directory entries to return (default 20)"));
};

template <>
struct Spec<InterventionQueryParams> {
  using R = InterventionQueryParams;
  static constexpr std::string_view kName = "InterventionQueryParams";
  static constexpr std::string_view kDescription = "";
  static constexpr auto kFields =
      std::make_tuple(TW_FIELD(R, action, "Description of the action you are about to take"),
                      TW_FIELD(R, task_tag,
                               "Task category to restrict reported chains to (stratified summary "
                               "still covers all chains)"),
                      TW_FIELD(R, max_depth, "Maximum hops to trace forward (default 3)"),
                      TW_FIELD(R, limit, "Maximum predicted-effect chains to return (default 5)"));
};

template <>
struct Spec<CounterfactualParams> {
  using R = CounterfactualParams;
  static constexpr std::string_view kName = "CounterfactualParams";
  static constexpr std::string_view kDescription =
      "Parameters for a contrastive (empirical) counterfactual comparison";
  static constexpr auto kFields =
      std::make_tuple(TW_FIELD(R, decision, "The decision that was (or would be) taken"),
                      TW_FIELD(R, alternative, "The alternative option to compare against"),
                      TW_FIELD(R, task_tag, "Task category to restrict both sides to"),
                      TW_FIELD(R, limit, "Maximum recorded episodes per side (default 5)"));
};

template <>
struct Spec<ReconstructLessonParams> {
  using R = ReconstructLessonParams;
  static constexpr std::string_view kName = "ReconstructLessonParams";
  static constexpr std::string_view kDescription = "Parameters for reconstructive lesson retrieval";
  static constexpr auto kFields = std::make_tuple(
      TW_FIELD(R, query, "Topic or past decision text to reconstruct the lesson for"),
      TW_FIELD(R, max_edges, "Maximum edges in the causal subgraph (default 20)"),
      TW_FIELD(
          R, calibrate,
          "Generate N independent reconstructions and report their agreement (default 0 = off; "
          "needs >= 2)"));
};

#undef TW_FIELD

// How serde-style messages name what was found.
std::string unexpected(const json& v) {
  // Names the JSON value that was found, in the wording used by the error texts below.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: {
      // Appends ".0" when the formatted number has no point, exponent or 'n' (as in nan or inf),
      // so 3.0 reads "floating point `3.0`" while 2.5 and 1e+20 stay as formatted.
      std::string s = fmt::format("{}", v.get<double>());
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case json::value_t::string:
      // dump quotes and escapes the string. error_handler_t::replace substitutes bad UTF-8 instead
      // of throwing, so "abc" reads `string "abc"`.
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}
std::string invalid_value(const json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}

// Each returns an error text, or nothing when `out` was set.
std::optional<std::string> read(const json& v, std::string& out) {
  // Only a JSON string is accepted; numbers and booleans are not converted to text.
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

// An id past the signed 64-bit range, whichever way the reader held it.
std::string id_out_of_range(const json& v) {
  return invalid_value(v, "i64") + " (the id is out of range)";
}

std::optional<std::string> read(const json& v, int64_t& out) {
  // nlohmann's is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Unsigned values above 2^63 - 1 are refused; values up to 2^63 - 1 convert without change.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return id_out_of_range(v);
    out = static_cast<int64_t>(u);
    return std::nullopt;
  }
  // A whole number past the signed 64-bit range reads as floating point (1e20, or plain digits
  // below the smallest id) and is refused for its size, not for its notation. The reader rounds
  // every integer from -2^63 - 1 down to -2^63 - 1024 to exactly -2^63, while the smallest id
  // written as an integer reads as one; so a floating-point -2^63 counts as out of range too.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 0x1p63 is 2^63. Only finite whole floats at or beyond ±2^63 get the range message; 1.5, or a
    // 3.0 inside the range, falls through to a plain type error.
    if (std::isfinite(d) && std::trunc(d) == d && (d >= 0x1p63 || d <= -0x1p63)) {
      return id_out_of_range(v);
    }
  }
  return invalid_type(v, "i64");
}

// A non-negative integer of either storage kind is accepted. Floats are a type error even when
// whole, so 3.0 gives "invalid type: floating point `3.0`, expected usize".
std::optional<std::string> read(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    // Parsed text holds non-negative integers as unsigned; built values may hold them signed.
    int64_t i = v.get<int64_t>();
    // A negative value is the right type with a wrong value, so -1 gives "invalid value: integer
    // `-1`, expected usize".
    if (i < 0) return invalid_value(v, "usize");
    out = static_cast<uint64_t>(i);
    return std::nullopt;
  }
  return invalid_type(v, "usize");
}

std::optional<std::string> read(const json& v, double& out) {
  // Any JSON number is accepted, integers included, and is converted to double.
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return std::nullopt;
}

std::optional<std::string> read(const json& v, bool& out) {
  // Only true and false are accepted; 0, 1 and "true" are type errors.
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

// Each element is read as an id, and the first bad element's error is returned. `out` is only
// assigned once every element has been read, so it stays unchanged on failure.
std::optional<std::string> read(const json& v, std::vector<int64_t>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<int64_t> items;
  items.reserve(v.size());
  for (const json& e : v) {
    int64_t x = 0;
    if (auto err = read(e, x)) return err;
    items.push_back(x);
  }
  out = std::move(items);
  return std::nullopt;
}

// For an optional member, null clears the member. For a required member, null goes to read and
// fails its type check, for example "invalid type: null, expected a string".
template <class R, class T>
std::optional<std::string> read_field(const Field<R, T>& f, const json& v, R& record) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      (record.*f.member).reset();
      return std::nullopt;
    }
    // The value is read into a temporary, so the member is only set when reading succeeds.
    typename T::value_type value{};
    if (auto err = read(v, value)) return err;
    record.*f.member = std::move(value);
    return std::nullopt;
  } else {
    return read(v, record.*f.member);
  }
}

// kCount is the number of fields in the record's spec, and it sizes both the metadata array and
// the `seen` flags.
template <class R>
struct Info {
  static constexpr size_t kCount = std::tuple_size_v<decltype(Spec<R>::kFields)>;

  // Expands the field tuple into one FieldInfo per field, in tuple order. Required is true exactly
  // when the member is not a std::optional.
  static std::array<FieldInfo, kCount> fields() {
    return std::apply(
        [](const auto&... f) {
          return std::array<FieldInfo, kCount>{FieldInfo{
              f.name,
              kind_of<typename Unwrap<
                  std::remove_cvref_t<decltype(std::declval<R>().*f.member)>>::type>(),
              !IsOptional<std::remove_cvref_t<decltype(std::declval<R>().*f.member)>>::value,
              f.description}...};
        },
        Spec<R>::kFields);
  }
};

}  // namespace

template <class R>
const RecordInfo& record_info() {
  // Function-local statics: each record's metadata is built once, on first use, and then kept for
  // the life of the process.
  static const std::array<FieldInfo, Info<R>::kCount> fields = Info<R>::fields();
  static const std::string qualified =
      "tarnwick::cli::server::tools::" + std::string(Spec<R>::kName);
  static const RecordInfo info{Spec<R>::kName, qualified, Spec<R>::kDescription, fields};
  return info;
}

template <class R>
Result<R> decode_params(const json& object) {
  constexpr size_t kCount = Info<R>::kCount;
  // Value-initialized, so optional fields whose keys are absent stay empty.
  R record{};
  std::array<bool, kCount> seen{};
  // A non-object gives a message such as "invalid type: sequence, expected struct
  // RecordFactParams".
  if (!object.is_object())
    return Error(ErrorCode::kInvalidArgument,
                 invalid_type(object, "struct " + std::string(Spec<R>::kName)));
  // nlohmann::json keeps members in ascending name order, which is the order they are checked in.
  for (const auto& [key, value] : object.items()) {
    // For each key, a fold visits every field in tuple order. `index` tracks the field's position
    // so the matching `seen` flag can be set, and a key that matches no field sets nothing and is
    // skipped.
    std::optional<std::string> err;
    size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (!err && f.name == key) {
               seen[index] = true;
               err = read_field(f, value, record);
             }
             ++index;
           }()),
           ...);
        },
        Spec<R>::kFields);
    // Decoding stops at the first key that fails. Because keys are visited in name order, `limit`
    // is reported before `query` when both are wrong.
    if (err) return Error(ErrorCode::kInvalidArgument, std::move(*err));
  }
  const RecordInfo& info = record_info<R>();
  // Missing fields are only checked after every present key has read cleanly, so a type error wins
  // over a missing field. Among missing fields, the first one in declaration order is reported.
  for (size_t i = 0; i < kCount; ++i) {
    if (info.fields[i].required && !seen[i]) {
      return Error(ErrorCode::kInvalidArgument,
                   fmt::format("missing field `{}`", info.fields[i].name));
    }
  }
  return record;
}

// Explicit instantiations keep the template bodies in this file; a record without a line here will
// fail to link when it is used elsewhere.
#define TW_INSTANTIATE(R)                      \
  template const RecordInfo& record_info<R>(); \
  template Result<R> decode_params<R>(const json&);
TW_INSTANTIATE(RecordDecisionParams)
TW_INSTANTIATE(RememberParams)
TW_INSTANTIATE(SearchCausalParams)
TW_INSTANTIATE(RecordFactParams)
TW_INSTANTIATE(SearchFactsParams)
TW_INSTANTIATE(SearchMemoryParams)
TW_INSTANTIATE(TraceCauseParams)
TW_INSTANTIATE(TraceCauseChainParams)
TW_INSTANTIATE(InvalidateDecisionParams)
TW_INSTANTIATE(ResolveUpdatesParams)
TW_INSTANTIATE(SearchPatternsParams)
TW_INSTANTIATE(InvalidatePatternParams)
TW_INSTANTIATE(CausalDirectoryParams)
TW_INSTANTIATE(InterventionQueryParams)
TW_INSTANTIATE(CounterfactualParams)
TW_INSTANTIATE(ReconstructLessonParams)
#undef TW_INSTANTIATE

}  // namespace tarnwick::cli::server::tools
