#include "core/hippocampus/sparse_code.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>

#include "core/patterns/tokenizer.hpp"
#include "core/util/fnv.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::hippocampus {
namespace {

// How many of the hashes added so far have each of the 64 bits set. Eight words of byte-wide
// lanes count eight hashes' bits at once (lane j of word k counts bit 8j + k); they are emptied
// into the totals before any lane can pass 255.
class BitTally {
 public:
  void add(uint64_t hash) {
    constexpr uint64_t kLaneOnes = 0x0101010101010101ULL;
    for (int k = 0; k < 8; ++k) lanes_[k] += (hash >> k) & kLaneOnes;
    if (++pending_ == 255) flush();
  }

  // The bits set in more than half of the `n` hashes added: a bit's vote, +1 when set and -1
  // when not, sums above zero exactly then.
  uint64_t majority(uint64_t n) {
    flush();
    uint64_t v = 0;
    for (int b = 0; b < 64; ++b) {
      if (2 * ones_[b] > n) v |= uint64_t{1} << b;
    }
    return v;
  }

 private:
  void flush() {
    for (int k = 0; k < 8; ++k) {
      for (int j = 0; j < 8; ++j) ones_[8 * j + k] += (lanes_[k] >> (8 * j)) & 0xFF;
      lanes_[k] = 0;
    }
    pending_ = 0;
  }

  std::array<uint64_t, 8> lanes_{};
  std::array<uint64_t, 64> ones_{};
  int pending_ = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

SparseCode code_of_tokens(const std::vector<std::string>& tokens) {
  BitTally low;
  BitTally high;
  for (const std::string& tok : tokens) {
    const uint64_t first = util::fnv1a64(tok);
    low.add(first);
    high.add(util::fnv1a64_update(first, "#2"));
  }
  return SparseCode{high.majority(tokens.size()), low.majority(tokens.size())};
}

}  // namespace

SparseCode sparse_code(std::string_view text) {
  return sparse_code(text, tokenizer::tokenize(text, false));
}

SparseCode sparse_code(std::string_view text, const std::vector<std::string>& tokens) {
  // A text without tokens still gets a code of its own, from the whole text.
  if (tokens.empty()) return code_of_tokens({unicode::to_lower(text)});
  return code_of_tokens(tokens);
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
