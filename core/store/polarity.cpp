/*
 * Sorts an outcome text as positive, negative or neutral by cue words, after lowercasing it.
 * Negative cues and Chinese positive cues are matched as substrings. English positive cues must
 * each be a whole run of Unicode alphanumerics. Any positive cue overrides a negative one.
 */
#include "core/store/polarity.hpp"

#include <array>
#include <string>

#include "core/util/unicode.hpp"

namespace tarnwick::store {

namespace {

// Substring matches, so "failed" or "timeouts" count too.
constexpr std::array<std::string_view, 10> kNegativeCues = {
    "fail", "error", "crash", "deadlock", "timeout", "panic", "失败", "报错", "死锁", "崩溃"};
constexpr std::array<std::string_view, 3> kPositiveSubstrings = {"成功", "通过", "修复"};
constexpr std::array<std::string_view, 8> kPositiveWords = {
    "ok", "pass", "passed", "fixed", "resolved", "succeed", "succeeds", "succeeded"};

bool contains_any(std::string_view text, auto const& cues) {
  for (std::string_view cue : cues) {
    if (text.find(cue) != std::string_view::npos) return true;
  }
  return false;
}

bool is_positive_word(std::string_view word) {
  // A prefix test: "successful" and "successfully" count; substr clamps for words shorter than
  // seven bytes.
  if (word.substr(0, 7) == "success") return true;
  for (std::string_view w : kPositiveWords) {
    if (word == w) return true;
  }
  return false;
}

bool has_positive_word(std::string_view lowered) {
  size_t i = 0;
  size_t word_start = std::string_view::npos;
  // word_start is the byte offset where the current alphanumeric run began, or npos between runs;
  // a word ends at the first non-alphanumeric code point.
  while (i < lowered.size()) {
    size_t at = i;
    char32_t cp = unicode::decode_next(lowered, i);
    bool alnum = unicode::is_alphanumeric(cp);
    if (alnum && word_start == std::string_view::npos) word_start = at;
    if (!alnum && word_start != std::string_view::npos) {
      if (is_positive_word(lowered.substr(word_start, at - word_start))) return true;
      word_start = std::string_view::npos;
    }
  }
  // A word running to the end of the text ends here, e.g. "tests pass".
  return word_start != std::string_view::npos && is_positive_word(lowered.substr(word_start));
}

}  // namespace

std::string_view polarity_text(Polarity p) {
  switch (p) {
    case Polarity::kPositive:
      return "positive";
    case Polarity::kNegative:
      return "negative";
    case Polarity::kMixed:
      return "mixed";
    case Polarity::kNeutral:
      break;
  }
  return "neutral";
}

Polarity infer_outcome_polarity(std::string_view text) {
  std::string lowered = unicode::to_lower(text);
  bool negative = contains_any(lowered, kNegativeCues);
  // Positive checks come after the negative one but win: "fixed the crash" gives positive.
  if (contains_any(lowered, kPositiveSubstrings)) return Polarity::kPositive;
  if (has_positive_word(lowered)) return Polarity::kPositive;
  return negative ? Polarity::kNegative : Polarity::kNeutral;
}

bool counts_as_negative(const std::optional<std::string>& stored, std::string_view outcome) {
  // A stored "mixed" or "neutral" counts as not negative, whatever the text says.
  if (stored) return *stored == "negative";
  return infer_outcome_polarity(outcome) == Polarity::kNegative;
}

}  // namespace tarnwick::store
