#include "cli/commands/io/redact.hpp"

#include <vector>

#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::io {
namespace {

constexpr std::string_view kSecretKeyPrefix = "sk-";
constexpr std::string_view kMarker = "[REDACTED]";

std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t cp = unicode::decode_next(text, i);
    if (unicode::is_whitespace(cp)) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// The run of letters, digits, hyphens and underscores after the prefix is at least 8 bytes long.
bool secret_key(std::string_view token) {
  if (token.substr(0, kSecretKeyPrefix.size()) != kSecretKeyPrefix) return false;
  const std::string_view rest = token.substr(kSecretKeyPrefix.size());
  size_t i = 0;
  size_t run_end = 0;
  while (i < rest.size()) {
    const char32_t cp = unicode::decode_next(rest, i);
    if (!(unicode::is_alphanumeric(cp) || cp == U'-' || cp == U'_')) break;
    run_end = i;
  }
  return run_end >= 8;
}

size_t alphanumeric_count(std::string_view token) {
  size_t n = 0;
  size_t i = 0;
  while (i < token.size()) {
    if (unicode::is_alphanumeric(unicode::decode_next(token, i))) ++n;
  }
  return n;
}

// 0: no hit; 1: a hit on this token; 2: a hit whose separator ends the token, so the value is
// the next token.
int password_hit(std::string_view token) {
  const std::string lower = unicode::to_lower(token);
  size_t pos = lower.find("password");
  size_t len = 8;
  if (pos == std::string::npos) {
    pos = lower.find("passwd");
    len = 6;
  }
  if (pos == std::string::npos) return 0;
  const size_t sep = pos + len;
  if (sep >= lower.size() || (lower[sep] != '=' && lower[sep] != ':')) return 0;
  return sep + 1 == lower.size() ? 2 : 1;
}

bool closes_key_block(std::string_view token) {
  constexpr std::string_view kEnd = "KEY-----";
  return token.size() >= 8 && token.substr(token.size() - kEnd.size()) == kEnd;
}

}  // namespace

bool may_hold_secret(std::string_view text) {
  // Every hit needs one of these in its token; outside ASCII, lower-casing and white space follow
  // Unicode, so such texts always take the full scan.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return true;
    const std::string_view rest = text.substr(i);
    switch (c) {
      case 's':
        if (rest.substr(0, 3) == "sk-") return true;
        break;
      case 'B':
        if (rest.substr(0, 6) == "Bearer") return true;
        break;
      case '-':
        if (rest.substr(0, 10) == "-----BEGIN") return true;
        break;
      case 'p':
      case 'P': {
        static constexpr std::string_view kPassw = "passw";
        if (rest.size() < kPassw.size()) break;
        bool match = true;
        for (size_t k = 1; k < kPassw.size(); ++k) {
          const auto ch = static_cast<unsigned char>(rest[k]);
          if ((ch | 0x20) != static_cast<unsigned char>(kPassw[k])) match = false;
        }
        if (match) return true;
        break;
      }
      default:
        break;
    }
  }
  return false;
}

Redacted redact_text(std::string_view text) {
  if (!may_hold_secret(text)) return Redacted{std::string(text), 0};
  const std::vector<std::string_view> tokens = split_tokens(text);
  std::vector<bool> marked(tokens.size(), false);
  size_t hits = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    if (secret_key(token)) {
      marked[i] = true;
      ++hits;
      continue;
    }
    if (token == "Bearer") {
      if (i + 1 < tokens.size() && alphanumeric_count(tokens[i + 1]) >= 4) {
        marked[i + 1] = true;
        ++hits;
      }
      continue;
    }
    if (const int hit = password_hit(token); hit != 0) {
      marked[i] = true;
      ++hits;
      if (hit == 2 && i + 1 < tokens.size()) marked[i + 1] = true;
    }
    if (token == "-----BEGIN") {
      for (size_t j = i + 1; j < tokens.size() && j <= i + 3; ++j) {
        if (!closes_key_block(tokens[j])) continue;
        for (size_t k = i; k <= j; ++k) marked[k] = true;
        ++hits;
        break;
      }
    }
  }
  if (hits == 0) return Redacted{std::string(text), 0};
  Redacted out;
  out.hits = hits;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out.text.push_back(' ');
    out.text += marked[i] ? kMarker : tokens[i];
  }
  return out;
}

}  // namespace tarnwick::cli::commands::io
