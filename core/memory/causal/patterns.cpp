/*
 * Formats two listings from the store. search_patterns lists mined pattern edges with their
 * confounding and Simpson flags. causal_directory gives one line per recent decision edge. Limits
 * default to 10 and 20 and are capped at the int64 maximum before reaching the store. Store errors
 * and exceptions both come back as "❌" texts.
 */
#include <fmt/format.h>

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/memory/causal.hpp"
#include "core/store/listings.hpp"
#include "core/store/meta_edges.hpp"
#include "core/util/numfmt.hpp"

namespace tarnwick::memory {

namespace {

constexpr uint64_t kDefaultPatternLimit = 10;
constexpr uint64_t kDefaultDirectoryLimit = 20;

// Caps an unsigned limit for the signed store API: 2^64−1 becomes INT64_MAX rather than wrapping
// negative.
int64_t saturated(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

// Unknown relations pass through without a mark.
std::string_view relation_mark(std::string_view relation) {
  if (relation == "refines") return "🔧 refines";
  if (relation == "similar_to") return "🔗 similar_to";
  if (relation == "repeated") return "🔁 repeated";
  if (relation == "contradicts") return "⚡ contradicts";
  return relation;
}

// The strata tags joined by ", ", or "?" unless the text is exactly a JSON array of strings.
std::string strata_list(const std::optional<std::string>& strata) {
  if (!strata) return "?";
  // Parsing with exceptions off turns invalid JSON into a non-array value, which gives "?".
  auto parsed = nlohmann::json::parse(*strata, nullptr, false);
  if (!parsed.is_array()) return "?";
  std::string out;
  for (const auto& el : parsed) {
    // One non-string element spoils the whole list: ["a","b"] gives "a, b", ["a",1] gives "?", and
    // [] gives an empty text.
    if (!el.is_string()) return "?";
    if (!out.empty()) out += ", ";
    out += el.get<std::string>();
  }
  return out;
}

// Copies the borrowed views into owned strings for the store search; absent stays absent.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

std::string search_patterns(Memory& memory, std::optional<std::string_view> query,
                            std::optional<std::string_view> task_tag,
                            std::optional<uint64_t> limit) {
  try {
    auto rows = store::search_meta_edges(memory.store, owned(query), owned(task_tag),
                                         saturated(limit.value_or(kDefaultPatternLimit)));
    if (!rows.ok()) return fmt::format("❌ Pattern search failed: {}", rows.error().message());
    if (rows->empty()) return "📭 No cross-task patterns found matching your query.";
    std::string out = fmt::format("Found {} cross-task pattern(s):\n\n", rows->size());
    size_t n = 0;
    for (const auto& row : *rows) {
      // Entries are numbered from 1; a missing pattern text prints as an empty line.
      out += fmt::format("{}. \"{}\" --[{}]--> \"{}\" (#{})\n   {}\n   confidence: {}%\n", ++n,
                         row.from_text, relation_mark(row.relation), row.to_text, row.id,
                         row.pattern.value_or(""), numfmt::percent(row.confidence));
      // An absent flag counts as false, so no warning is printed.
      if (row.confounded.value_or(false)) {
        out +=
            fmt::format("   ⚠️ confounded: 仅见于 task_tag={}，可能是该领域特有\n",
                        strata_list(row.strata));
      }
      if (row.simpson.value_or(false)) {
        out +=
            "   ⚠️ Simpson warning: 该模式在不同 task_tag 分层中 outcome "
            "方向相反\n";
      }
      out += "\n";
    }
    return out;
  } catch (const std::exception& e) {
    return fmt::format("❌ Pattern search failed: {}", e.what());
  }
}

std::string causal_directory(Memory& memory, std::optional<uint64_t> limit) {
  try {
    auto rows =
        store::recent_edges(memory.store, saturated(limit.value_or(kDefaultDirectoryLimit)));
    // A failing store is reported: an empty directory would tell the agent it holds no lessons.
    if (!rows.ok()) return fmt::format("❌ Causal directory failed: {}", rows.error().message());
    if (rows->empty()) return "📭 No decisions recorded yet — the tarnwick directory is empty.";
    std::string body = "# Your recent decisions (tarnwick)\n\n";
    for (const auto& row : *rows) {
      // Untagged edges print "?" as their tag.
      body += fmt::format("- [{}] {} →({})→ {}\n", row.task_tag.value_or("?"), row.decision,
                          row.relation, row.outcome);
    }
    return fmt::format(
        "{}\nUse trace_cause/search_causal/intervention_query with these decision texts for "
        "details.\n",
        body);
  } catch (const std::exception& e) {
    return fmt::format("❌ Causal directory failed: {}", e.what());
  }
}

}  // namespace tarnwick::memory
