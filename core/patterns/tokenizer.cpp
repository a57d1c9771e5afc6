/*
 * ASCII bytes are classed through a table. Stretches of ASCII letters and digits become words that
 * flush_word lower-cases, filters for stop words and optionally splits at camelCase boundaries.
 * Non-ASCII code points are decoded, and consecutive alphanumeric ones form runs emitted as
 * overlapping bigrams, or as one character when the run has length one. Word and run state are
 * byte offsets into the text, so nothing is copied until a token is emitted. Ending a word flushes
 * a pending run, and vice versa.
 */
#include "core/patterns/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/util/unicode.hpp"

namespace tarnwick::tokenizer {
namespace {

// kSep is 0, so every byte the table leaves untouched is a separator.
enum : uint8_t { kSep = 0, kUpper = 1, kLower = 2, kDigit = 3 };

constexpr std::array<uint8_t, 128> make_ascii_classes() {
  std::array<uint8_t, 128> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLower;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  return t;
}
constexpr std::array<uint8_t, 128> kAscii = make_ascii_classes();

// The 24 stop words, by length; `w` is lower-case.
bool is_token_stop_word(std::string_view w) {
  switch (w.size()) {
    case 1:
      return w[0] == 'a' || w[0] == 'i';
    case 2: {
      static constexpr std::string_view k2[] = {"an", "to", "or", "of", "in", "on", "is",
                                                "be", "by", "at", "as", "it", "we"};
      return std::find(std::begin(k2), std::end(k2), w) != std::end(k2);
    }
    case 3:
      return w == "the" || w == "and" || w == "for" || w == "are" || w == "was";
    case 4:
      return w == "with" || w == "were" || w == "this" || w == "that";
    default:
      return false;
  }
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

void push_lowered(std::vector<std::string>& out, std::string_view word) {
  std::string& tok = out.emplace_back(word);
  for (char& c : tok) c = ascii_lower(c);
}

// `word` holds ASCII letters and digits only.
void flush_word(std::vector<std::string>& out, std::string_view word, bool split_camel) {
  char lowered[16];
  bool stop = false;
  // No stop word is longer than four letters, so longer words skip the lookup, and the 16-byte
  // buffer is never overrun.
  if (word.size() <= 4) {
    for (size_t k = 0; k < word.size(); ++k) lowered[k] = ascii_lower(word[k]);
    stop = is_token_stop_word(std::string_view(lowered, word.size()));
  }
  // A stop word is itself dropped, but its camelCase parts are still considered below.
  if (!stop) push_lowered(out, word);
  if (!split_camel) return;

  size_t seg_start = 0;
  auto emit_segment = [&](size_t end) {
    const std::string_view seg = word.substr(seg_start, end - seg_start);
    if (seg.size() < 2) return;
    if (seg.size() <= 4) {
      for (size_t k = 0; k < seg.size(); ++k) lowered[k] = ascii_lower(seg[k]);
      if (is_token_stop_word(std::string_view(lowered, seg.size()))) return;
    }
    push_lowered(out, seg);
  };
  bool any = false;
  // A boundary is only lower followed by upper. "parseJSONValue" splits once, into "parse" and
  // "jsonvalue", after the whole "parsejsonvalue".
  for (size_t j = 1; j < word.size(); ++j) {
    if (kAscii[static_cast<unsigned char>(word[j - 1])] == kLower &&
        kAscii[static_cast<unsigned char>(word[j])] == kUpper) {
      emit_segment(j);
      seg_start = j;
      any = true;
    }
  }
  // A word with no boundary emits no segment, so it is not duplicated.
  if (any) emit_segment(word.size());
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text, bool split_camel) {
  std::vector<std::string> out;
  const size_t n = text.size();

  // Word and run characters are contiguous in the text, so both buffers are byte ranges of it.
  size_t word_start = 0;
  size_t word_end = 0;
  size_t run_len = 0;   // characters in the current run
  size_t run_prev = 0;  // byte offset of the run's last character
  size_t run_end = 0;

  auto flush_run = [&] {
    // Runs of two or more characters already emitted their bigrams as they grew, so only a
    // single-character run is emitted here.
    if (run_len == 1) out.emplace_back(text.substr(run_prev, run_end - run_prev));
    run_len = 0;
  };
  auto flush_word_buf = [&] {
    if (word_end > word_start) {
      flush_word(out, text.substr(word_start, word_end - word_start), split_camel);
    }
    word_start = word_end = 0;
  };

  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (kAscii[b] != kSep) {
        // An ASCII word ends any non-ASCII run.
        if (run_len) flush_run();
        if (word_end == word_start) word_start = i;
        // Take the whole stretch of word characters at once.
        size_t j = i + 1;
        while (j < n && static_cast<unsigned char>(text[j]) < 0x80 &&
               kAscii[static_cast<unsigned char>(text[j])] != kSep) {
          ++j;
        }
        word_end = j;
        i = j;
      } else {
        flush_word_buf();
        if (run_len) flush_run();
        ++i;
      }
      continue;
    }
    const size_t start = i;
    const char32_t cp = unicode::decode_next(text, i);
    if (unicode::is_alphanumeric(cp)) {
      flush_word_buf();
      // Each new alphanumeric character emits the bigram from the previous character's start. A
      // run c1 c2 c3 gives "c1c2" then "c2c3". These tokens are not lower-cased or stop-word
      // filtered.
      if (run_len) out.emplace_back(text.substr(run_prev, i - run_prev));
      run_prev = start;
      run_end = i;
      ++run_len;
    } else {
      flush_word_buf();
      if (run_len) flush_run();
    }
  }
  // Flushes whatever word or run is left when the text ends.
  flush_word_buf();
  if (run_len) flush_run();
  return out;
}

}  // namespace tarnwick::tokenizer
