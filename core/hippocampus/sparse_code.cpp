#include "core/hippocampus/sparse_code.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>

#include "core/patterns/tokenizer.hpp"
#include "core/util/fnv.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::hippocampus {
namespace {

void vote(std::array<int64_t, 64>& counters, uint64_t hash) {
  for (int b = 0; b < 64; ++b) counters[b] += ((hash >> b) & 1U) ? 1 : -1;
}

uint64_t bits_of(const std::array<int64_t, 64>& counters) {
  uint64_t v = 0;
  for (int b = 0; b < 64; ++b) {
    if (counters[b] > 0) v |= uint64_t{1} << b;
  }
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SparseCode sparse_code(std::string_view text) {
  std::vector<std::string> tokens = tokenizer::tokenize(text, false);
  // A text without tokens still gets a code of its own, from the whole text.
  if (tokens.empty()) tokens.push_back(unicode::to_lower(text));

  std::array<int64_t, 64> low{};
  std::array<int64_t, 64> high{};
  for (const std::string& tok : tokens) {
    const uint64_t first = util::fnv1a64(tok);
    vote(low, first);
    vote(high, util::fnv1a64_update(first, "#2"));
  }
  return SparseCode{bits_of(high), bits_of(low)};
}

std::string sparse_code_text(const SparseCode& code) {
  return fmt::format("{:016x}{:016x}", code.hi, code.lo);
}

std::optional<SparseCode> parse_sparse_code(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (hex_value(c) < 0) return std::nullopt;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 32) return std::nullopt;
  SparseCode code;
  for (char c : text) {
    code.hi = (code.hi << 4) | (code.lo >> 60);
    code.lo = (code.lo << 4) | static_cast<uint64_t>(hex_value(c));
  }
  return code;
}

int hamming_distance(const SparseCode& a, const SparseCode& b) {
  return std::popcount(a.hi ^ b.hi) + std::popcount(a.lo ^ b.lo);
}

}  // namespace tarnwick::hippocampus
