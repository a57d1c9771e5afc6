#include "core/util/terminal_text.hpp"

#include "core/util/unicode.hpp"

namespace tarnwick::terminal_text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_control(char32_t cp) {
  return (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F);
}

void append_escape(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// The first byte at or after `from` that starts something to escape, or the size.
size_t next_unsafe(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    size_t next = i;
    const char32_t cp = unicode::decode_next(text, next);
    if (is_control(cp) || (cp == unicode::kReplacement && next - i == 1)) return i;
    i = next;
  }
  return i;
}

}  // namespace

std::string visible(std::string_view text) {
  size_t i = next_unsafe(text, 0);
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    size_t next = i;
    const char32_t cp = unicode::decode_next(text, next);
    if (next - i == 1 && (cp < 0x80 || cp == unicode::kReplacement)) {
      // A C0 control or DEL, or a byte of no well-formed sequence: shown as that byte.
      append_escape(out, "\\x", static_cast<unsigned char>(text[i]));
    } else {
      append_escape(out, "\\u00", static_cast<unsigned>(cp));  // a C1 control
    }
    const size_t safe_end = next_unsafe(text, next);
    out.append(text.substr(next, safe_end - next));
    i = safe_end;
  }
  return out;
}

}  // namespace tarnwick::terminal_text
