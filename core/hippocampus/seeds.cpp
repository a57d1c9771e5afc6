#include "core/hippocampus/seeds.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/util/unicode.hpp"

namespace tarnwick::hippocampus {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the lower-cased `text` contains `lowered_query`. ASCII texts are compared in place;
// others go through full Unicode lower-casing.
bool lowered_contains(std::string_view text, std::string_view lowered_query) {
  if (is_ascii(text)) {
    auto it = std::search(text.begin(), text.end(), lowered_query.begin(), lowered_query.end(),
                          [](char t, char q) { return ascii_lower(t) == q; });
    return it != text.end() || lowered_query.empty();
  }
  return unicode::to_lower(text).find(lowered_query) != std::string::npos;
}

}  // namespace

std::vector<uint32_t> find_seed_nodes(const Graph& graph, std::string_view query,
                                      const std::optional<std::string>& tag) {
  std::vector<uint32_t> seeds;
  const std::string q = unicode::to_lower(query);
  if (unicode::trim(q).empty()) return seeds;
  for (uint32_t i = 0; i < graph.node_count; ++i) {
    if (graph.retired.count(i)) continue;
    if (tag) {
      const std::string* node_tag = graph.node_tag(i);
      if (node_tag == nullptr || *node_tag != *tag) continue;
    }
    if (lowered_contains(graph.node_texts[i], q)) seeds.push_back(i);
  }
  return seeds;
}

std::string provenance_label(uint8_t hop, const std::optional<std::string_view>& kind_name,
                             const std::optional<std::string_view>& source_text) {
  if (hop == 0) return "[seed]";
  if (kind_name && source_text) {
    return fmt::format("[spread hop={} via {}\u2190\"{}\"]", static_cast<unsigned>(hop), *kind_name,
                       unicode::ellipsize(*source_text, 40));
  }
  return fmt::format("[spread hop={}]", static_cast<unsigned>(hop));
}

}  // namespace tarnwick::hippocampus
