/*
 * text_similarity merges two deduplicated token lists into a Jaccard index. write_tool_tokens
 * tokenizes a fixed list of tool names into a set, and content_tokens removes that set's tokens
 * from a text's tokens. normalize_text collapses runs of white space and lower-cases the result.
 */
#include "core/patterns/text.hpp"

#include <algorithm>

#include "core/patterns/tokenizer.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::patterns {
namespace {

// tokenize lower-cases and splits at underscores, so "Write" and "write" yield one token and
// "search_replace" yields "search" and "replace". The unordered set absorbs the duplicates.
constexpr std::string_view kWriteTools[] = {
    "write",           "search_replace",   "image_gen", "image_edit", "spawn_subagent",
    "scheduler_create", "scheduler_delete", "Write",     "Edit",       "NotebookEdit",
};

std::vector<std::string> distinct(const std::vector<std::string>& tokens) {
  std::vector<std::string> out = tokens;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

double text_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::vector<std::string> set_a = distinct(a);
  const std::vector<std::string> set_b = distinct(b);
  size_t common = 0;
  for (auto ia = set_a.begin(), ib = set_b.begin(); ia != set_a.end() && ib != set_b.end();) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++common;
      ++ia;
      ++ib;
    }
  }
  const size_t either = set_a.size() + set_b.size() - common;
  // Unlike tokenizer::token_similarity, two empty lists score 0 here.
  if (either == 0) return 0.0;
  return static_cast<double>(common) / static_cast<double>(either);
}

TokenSet write_tool_tokens() {
  TokenSet out;
  for (std::string_view name : kWriteTools) {
    for (std::string& t : tokenizer::tokenize(name, false)) out.insert(std::move(t));
  }
  return out;
}

std::string normalize_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  size_t i = 0;
  bool pending_space = false;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t cp = unicode::decode_next(text, i);
    if (unicode::is_whitespace(cp)) {
      // White space before any word sets nothing, and trailing white space is never emitted. "
      // Foo\t\nBar " becomes "foo bar".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) {
      joined += ' ';
      pending_space = false;
    }
    joined.append(text.substr(start, i - start));
  }
  return unicode::to_lower(joined);
}

std::vector<std::string> content_tokens(std::string_view text, const TokenSet& write_tools) {
  std::vector<std::string> tokens = tokenizer::tokenize(text, false);
  // A token is dropped only on an exact match with a set entry.
  std::erase_if(tokens, [&](const std::string& t) { return write_tools.count(t) > 0; });
  return tokens;
}

}  // namespace tarnwick::patterns
