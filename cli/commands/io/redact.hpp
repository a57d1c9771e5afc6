// The scrubber that takes credentials out of chunk texts before they are exported. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::cli::commands::io {

struct Redacted {
  std::string text;
  size_t hits = 0;
};

// Replaces every white-space separated token that holds a secret key, follows the word Bearer,
// carries a password= / password: value or opens a private-key block by "[REDACTED]" and joins
// the tokens with single spaces. A text without a hit comes back byte for byte unchanged.
Redacted redact_text(std::string_view text);

// False only for a text redact_text returns unchanged with no hit: ASCII without "sk-",
// "Bearer", "-----BEGIN" and any casing of "passw". Cheap enough to ask of every text.
bool may_hold_secret(std::string_view text);

}  // namespace tarnwick::cli::commands::io
