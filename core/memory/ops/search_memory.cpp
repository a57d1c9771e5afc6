/*
 * Answers one query across the fact and causal-edge layers. search_memory rejects a bad scope or
 * detail level before any recall runs. search then runs unified recall, uses classify_intent to
 * drop the layer the question does not ask for, and renders each item at l0, l1 or l2 under an
 * optional token budget. When explain is set, each shown item is followed by its provenance.
 * classify_intent checks the cue groups in a fixed order against the lower-cased text.
 */
#include "core/memory/ops/search_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/memory/memory.hpp"
#include "core/memory/ops/common.hpp"
#include "core/ops/unified_recall.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/phase_trace.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::memory {
namespace {

constexpr uint64_t kDefaultLimit = 10;

// Cues are plain substrings, so "cause" also fires on "because" or "causes".
constexpr std::array<std::string_view, 19> kCausalCues = {
    "为什么", "为何",     "因为",     "导致",    "造成",    "引发",       "根因",
    "根因是", "why",      "because",  "caused",  "cause",   "root cause", "lesson",
    "教训",   "失败原因", "什么原因", "how did", "怎么回事"};
constexpr std::array<std::string_view, 21> kFactualCues = {
    "是什么",   "什么是", "what is", "what's", "what are",   "preference", "偏好",
    "喜欢什么", "配置",   "config",  "技术栈", "tech stack", "用的什么",   "使用什么",
    "哪个版本", "who is", "谁",      "哪台",   "多少",       "how many",   "how much"};
constexpr std::array<std::string_view, 6> kListingCues = {
    "目录", "recent decisions", "recent lessons", "最近的决定", "decision list", "list of"};
constexpr std::array<std::string_view, 8> kChainCues = {"链路",      "链条",  "链式",  "连锁反应",
                                                        "multi-hop", "chain", "trace", "连锁"};
constexpr std::array<std::string_view, 16> kTemporalCues = {
    "yesterday", "today", "last week", "last month", "last year", "前天", "昨天",     "上周",
    "上个月",    "去年",  "今年",      "之前",       "以前",      "when", "什么时候", "何时"};

// Returns true as soon as any cue occurs anywhere in the text; there are no word boundaries.
template <size_t N>
bool has_cue(std::string_view lowered, const std::array<std::string_view, N>& cues) {
  return std::any_of(cues.begin(), cues.end(), [&](std::string_view cue) {
    return lowered.find(cue) != std::string_view::npos;
  });
}

// A digit together with a date separator reads as a date ("2024-05-01", "5/1", "2024年").
bool looks_dated(std::string_view lowered) {
  // The digit and the separator need not be adjacent, so "top-5 errors" also counts as dated.
  const bool digit =
      std::any_of(lowered.begin(), lowered.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digit && (lowered.find('-') != std::string_view::npos ||
                   lowered.find('/') != std::string_view::npos ||
                   lowered.find("年") != std::string_view::npos);
}

bool valid_level(std::string_view level) { return level == "l0" || level == "l1" || level == "l2"; }

std::string search(Memory& memory, std::string_view query, std::optional<std::string_view> task_tag,
                   std::optional<std::string_view> scope, uint64_t limit, std::string_view level,
                   size_t max_tokens, bool explain) {
  // Provenance is looked up by keys of the form "fact:{id}" and "causal:{id}". `render` times the
  // rest of this function as the render phase.
  ops::RecallTrace trace = ops::unified_recall(memory, query, task_tag, scope, limit);
  const phase_trace::Scope render(phase_trace::kRender);
  auto& facts = trace.facts;
  auto& edges = trace.edges;
  if (facts.empty() && edges.empty()) {
    return fmt::format("[unified/{}] 📭 No memories found matching your query in any layer.",
                       trace.mode);
  }

  // A layer is dropped only when the other layer has items. A causal query that found only facts
  // still shows those facts.
  switch (classify_intent(query)) {
    case QueryIntent::kCausal:
    case QueryIntent::kChain:
      if (!edges.empty()) facts.clear();
      break;
    case QueryIntent::kFactual:
      if (!facts.empty()) edges.clear();
      break;
    case QueryIntent::kListing:
    case QueryIntent::kOther:
      break;
  }

  // The layer count is taken after routing, so it reflects what is actually shown.
  const size_t layers = (facts.empty() ? 0 : 1) + (edges.empty() ? 0 : 1);
  std::string out = fmt::format("[unified/{}] Found {} memories across {} layer(s):\n\n",
                                trace.mode, facts.size() + edges.size(), layers);
  // A max_tokens of 0 means no budget. Otherwise each shown line subtracts its cost. A line that
  // does not fit is skipped and counted, but later lines are still tried. Example: a budget of 120
  // with two l2 edges costing 100 each shows the first edge, leaves 20, and counts the second as
  // truncated.
  size_t remaining = max_tokens;
  size_t truncated = 0;
  // Appends one item line unless the budget is spent, then its provenance when asked.
  auto append = [&](std::pair<std::string, size_t> line, const std::string& key) {
    if (max_tokens > 0) {
      if (remaining < line.second) {
        ++truncated;
        return;
      }
      remaining -= line.second;
    }
    out += line.first;
    // Only lines that were actually appended get a provenance line.
    if (!explain) return;
    if (auto it = trace.provenance.find(key); it != trace.provenance.end()) {
      out += fmt::format("    ↳ {}\n", it->second);
    }
  };

  if (!facts.empty()) {
    out += fmt::format("📊 Facts ({}):\n", facts.size());
    for (const auto& [rank, fact] : facts) {
      append(render_fact_line(rank, fact, level), fmt::format("fact:{}", fact.id));
    }
    out += "\n";
  }
  if (!edges.empty()) {
    out += fmt::format("🔗 Rudada lessons ({}):\n", edges.size());
    for (const auto& [rank, edge] : edges) {
      append(render_edge_line(rank, edge, level), fmt::format("causal:{}", edge.id));
    }
  }
  if (truncated > 0) out += truncated_line(truncated);
  return out;
}

}  // namespace

// Order decides ties. "why is the config slow" contains "why" and is classed causal, even though
// "config" is a factual cue. "what is the chain" is classed factual because factual cues are
// checked before chain cues.
QueryIntent classify_intent(std::string_view query) {
  const std::string lowered = unicode::to_lower(query);
  if (has_cue(lowered, kCausalCues)) return QueryIntent::kCausal;
  if (has_cue(lowered, kFactualCues)) return QueryIntent::kFactual;
  if (has_cue(lowered, kListingCues)) return QueryIntent::kListing;
  if (has_cue(lowered, kChainCues)) return QueryIntent::kChain;
  if (has_cue(lowered, kTemporalCues) || looks_dated(lowered)) return QueryIntent::kFactual;
  return QueryIntent::kOther;
}

// At l0 the cost is a fixed 25 and no confidence is shown. At l1 the value is cut to 40
// characters, and at any other level to 60. For l1 and l2 the cost comes from detail_cost.
std::pair<std::string, size_t> render_fact_line(uint64_t rank, const store::FactRow& f,
                                                std::string_view level) {
  if (level == "l0") {
    return {fmt::format("  #{} [{}] {} = \"{}\"\n", rank, f.scope, f.key,
                        unicode::ellipsize(f.value, 40)),
            25};
  }
  const size_t width = level == "l1" ? 40 : 60;
  return {fmt::format("  #{} [{}] {} = \"{}\" (confidence: {}%)\n", rank, f.scope, f.key,
                      unicode::ellipsize(f.value, width), numfmt::percent_rounded(f.confidence)),
          detail_cost(level)};
}

// An edge without a task tag shows "untagged". Costs are 25, 60 or 100, and any level other than
// l0 or l1 renders as l2.
std::pair<std::string, size_t> render_edge_line(uint64_t rank, const store::EdgeRow& e,
                                                std::string_view level) {
  const std::string_view tag = e.task_tag ? std::string_view(*e.task_tag) : "untagged";
  if (level == "l0") {
    return {fmt::format("  #{} (#{}) [{}] {} →({})→ {}\n", rank, e.id, tag,
                        unicode::ellipsize(e.decision, 40), e.relation,
                        unicode::ellipsize(e.outcome, 40)),
            25};
  }
  if (level == "l1") {
    return {fmt::format("  #{} (#{}) [{}] \"{}\" →({})→ \"{}\"\n", rank, e.id, tag,
                        unicode::ellipsize(e.decision, 50), e.relation,
                        unicode::ellipsize(e.outcome, 50)),
            60};
  }
  return {fmt::format("  #{} (#{}) [{}] \"{}\" →({})→ \"{}\" (confidence: {}%)\n", rank, e.id, tag,
                      unicode::ellipsize(e.decision, 50), e.relation,
                      unicode::ellipsize(e.outcome, 50), numfmt::percent_rounded(e.confidence)),
          100};
}

std::string search_memory(Memory& memory, std::string_view query,
                          std::optional<std::string_view> task_tag,
                          std::optional<std::string_view> scope, std::optional<uint64_t> limit,
                          std::optional<std::string_view> detail_level,
                          std::optional<size_t> max_tokens, std::optional<bool> explain) {
  // Defaults are limit 10, level l2, max_tokens 0 (no budget) and explain false.
  return answer_or("❌ Search failed: ", [&] {
    if (scope && !is_valid_scope(*scope)) return invalid_scope_answer(*scope);
    if (detail_level && !valid_level(*detail_level)) {
      return fmt::format("❌ Invalid detail_level '{}' — use one of: l0, l1, l2", *detail_level);
    }
    return search(memory, query, task_tag, scope, limit.value_or(kDefaultLimit),
                  detail_level.value_or("l2"), max_tokens.value_or(0), explain.value_or(false));
  });
}

}  // namespace tarnwick::memory
