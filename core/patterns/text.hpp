// The token functions pattern mining, the consolidation cycle and cross-task linking share:
// token-set similarity, the tokens of write-tool names and tool-free content tokens, and the
// normalised form of a text. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwick::patterns {

using TokenSet = std::unordered_set<std::string>;

// |A ∩ B| / |A ∪ B| over the distinct tokens of the two lists; 0.0 when both are empty.
double text_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The tokens of the tool names that write (file writes and edits, image generation, sub-agents,
// scheduler changes); they never count toward a match.
TokenSet write_tool_tokens();

// Words split at Unicode white space, joined by one space, then fully lower-cased.
std::string normalize_text(std::string_view text);

// The text's tokens (no camelCase split), order and repeats kept, write-tool tokens dropped.
std::vector<std::string> content_tokens(std::string_view text, const TokenSet& write_tools);

}  // namespace tarnwick::patterns
