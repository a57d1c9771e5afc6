// The 128-bit SimHash sparse code of a text and its 32-hex-digit text form. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::hippocampus {

struct SparseCode {
  uint64_t hi = 0;  // bits 64..127: votes of the tokens' "#2" hashes
  uint64_t lo = 0;  // bits 0..63
  friend bool operator==(const SparseCode&, const SparseCode&) = default;
};

SparseCode sparse_code(std::string_view text);
// The same with the text's tokens (split_camel off) already made.
SparseCode sparse_code(std::string_view text, const std::vector<std::string>& tokens);

// 32 lower-case hexadecimal digits, high half first.
std::string sparse_code_text(const SparseCode& code);
// Reads a stored code: at most 128 bits of hex digits (either case), an optional leading "+".
std::optional<SparseCode> parse_sparse_code(std::string_view text);

int hamming_distance(const SparseCode& a, const SparseCode& b);
// Near-duplicates lie within Hamming distance 2.
inline bool is_near_duplicate(const SparseCode& a, const SparseCode& b) {
  return hamming_distance(a, b) < 3;
}

}  // namespace tarnwick::hippocampus
