/*
 * Pulls likely entity names out of free text, as lower-cased ASCII words in the order they appear,
 * repeats kept. A word starts at an ASCII letter and runs over letters, digits and apostrophes.
 * Bytes outside words are decoded as whole code points only to track the last non-whitespace
 * character. A word counts when it is capitalised, does not open the text or follow
 * sentence-ending punctuation, is at least two letters long once a trailing "'s" is removed, and
 * is not on the stop list.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "core/patterns/tokenizer.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::tokenizer {
namespace {

// Pronouns, function words, greetings, small numbers and calendar names: capitalised, they
// still name nothing.
constexpr std::array<std::string_view, 116> kEntityStopList = {
    "the",      "a",         "an",        "and",     "but",      "so",       "or",
    "if",       "then",      "than",      "she",     "he",       "they",     "we",
    "i",        "you",       "me",        "us",      "her",      "him",      "his",
    "hers",     "their",     "my",        "your",    "our",      "its",      "what",
    "when",     "where",     "why",       "how",     "who",      "which",    "that",
    "this",     "these",     "those",     "there",   "here",     "it",       "as",
    "at",       "of",        "in",        "on",      "to",       "for",      "with",
    "by",       "from",      "do",        "does",    "did",      "have",     "has",
    "had",      "was",       "were",      "will",    "would",    "shall",    "should",
    "can",      "could",     "may",       "might",   "must",     "is",       "are",
    "be",       "been",      "being",     "yes",     "no",       "ok",       "okay",
    "hi",       "hey",       "hello",     "thanks",  "thank",    "please",   "like",
    "going",    "got",       "get",       "go",      "went",     "one",      "two",
    "three",    "first",     "last",      "today",   "tomorrow", "yesterday", "sunday",
    "monday",   "tuesday",   "wednesday", "thursday", "friday",  "saturday", "january",
    "february", "march",     "april",     "may",     "june",     "july",     "august",
    "september", "october",  "november",  "december",
};

// Linear scan, so the match is exact and case-sensitive; callers pass the lowered word.
bool is_entity_stop_word(std::string_view w) {
  return std::find(kEntityStopList.begin(), kEntityStopList.end(), w) != kEntityStopList.end();
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '\''; }

bool ends_sentence(char32_t cp) {
  return cp == '.' || cp == '!' || cp == '?' || cp == '"' || cp == 0x201C || cp == 0x201D;
}

}  // namespace

std::vector<std::string> entity_terms(std::string_view text) {
  std::vector<std::string> out;
  // The nearest character before the current position that is not whitespace, once there is one.
  char32_t last_non_ws = 0;
  bool seen_non_ws = false;
  size_t i = 0;
  while (i < text.size()) {
    // Digits and punctuation also take this path, so "3D" is not read as one word.
    if (!is_ascii_letter(text[i])) {
      const char32_t cp = unicode::decode_next(text, i);
      if (!unicode::is_whitespace(cp)) {
        last_non_ws = cp;
        seen_non_ws = true;
      }
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && is_word_char(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    // Read before last_non_ws moves to this word. In "Then Alice met Bob's dog." "Then" opens the
    // text and is dropped, "Alice" follows 'n', and "Bob" follows 't'.
    const bool opens_sentence = !seen_non_ws || ends_sentence(last_non_ws);
    const bool capitalised = word.front() >= 'A' && word.front() <= 'Z';
    // The word's final byte becomes the previous character, so capitalised words in a row, as in
    // "New York", both count.
    last_non_ws = static_cast<unsigned char>(text[end - 1]);
    seen_non_ws = true;
    i = end;

    // Stripped before the length check, so "A's" drops out as one letter.
    if (word.size() >= 2 && word.substr(word.size() - 2) == "'s") word.remove_suffix(2);
    if (!capitalised || opens_sentence || word.size() < 2) continue;
    std::string lowered(word);
    for (char& c : lowered) {
      // Only ASCII letters reach here, so adding 32 lower-cases them.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (!is_entity_stop_word(lowered)) out.push_back(std::move(lowered));
  }
  return out;
}

}  // namespace tarnwick::tokenizer
