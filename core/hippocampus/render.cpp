/*
 * Formats a recall as one header line and a numbered line per shown node. The level sets how many
 * characters of text each line keeps and how many tokens it is charged. A non-zero token budget
 * cuts the list with a truncation line once the next line would not fit. The two overloads differ
 * only in whether the total activated count is the list's own size or is given separately.
 */
#include "core/hippocampus/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/hippocampus/seeds.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::hippocampus {

std::string_view direction_word(Direction direction) {
  return direction == Direction::kForward ? "forward" : "reverse";
}

std::string render_recall(const Graph& graph, const std::vector<ActivatedNode>& activated,
                          Direction direction, size_t limit, std::string_view level,
                          size_t max_tokens, bool explain) {
  return render_recall(graph, activated, activated.size(), direction, limit, level, max_tokens,
                       explain);
}

std::string render_recall(const Graph& graph, const std::vector<ActivatedNode>& activated,
                          size_t total, Direction direction, size_t limit, std::string_view level,
                          size_t max_tokens, bool explain) {
  // chars 0 means the whole text is shown, which is what any level other than "l0" or "l1" gets.
  size_t chars = 0;
  size_t cost = 100;
  if (level == "l0") {
    chars = 40;
    cost = 25;
  } else if (level == "l1") {
    chars = 80;
    cost = 60;
  }

  // The shown count never exceeds the list that was passed, even if limit and total are larger.
  const size_t shown = std::min({limit, total, activated.size()});
  std::string out =
      fmt::format("[hippocampus/{}/{}] Activated {}/{} nodes via spreading activation",
                  direction_word(direction), level, shown, total);
  if (max_tokens > 0) out += fmt::format(" (token budget: {})", max_tokens);
  out += ":\n\n";

  size_t remaining = max_tokens;
  for (size_t k = 1; k <= shown; ++k) {
    const ActivatedNode& node = activated[k - 1];
    if (max_tokens > 0) {
      // At "l1" with a budget of 150: item 1 leaves 90 and item 2 leaves 30. Item 3 costs 60, so
      // the loop ends with "… 2 more result(s)" when 4 are shown.
      if (remaining < cost) {
        out += fmt::format("\u2026 {} more result(s) truncated (token budget)\n", shown - k + 1);
        break;
      }
      remaining -= cost;
    }
    // The sign is printed after the percentage: activation -0.42 gives magnitude 42 and "-". An
    // activation of exactly 0 is marked "-".
    const float magnitude = std::fabs(node.activation) * 100.0f;
    const std::string text = chars > 0 ? unicode::ellipsize(node.text, chars) : node.text;
    out += fmt::format("{}. [{}%{}] \"{}\"\n", k, numfmt::fixed(magnitude, 0),
                       node.activation > 0.0f ? "+" : "-", text);
    if (explain) {
      std::optional<std::string_view> kind;
      std::optional<std::string_view> source;
      // Kind and source are known only for spread hits with a recorded edge. Without them the
      // label shows only the hop.
      if (node.kind) {
        kind = kind_name(*node.kind);
        source = graph.node_texts[node.source];
      }
      out += fmt::format("   \u21b3 {}\n", provenance_label(node.hop, kind, source));
    }
  }
  return out;
}

}  // namespace tarnwick::hippocampus
