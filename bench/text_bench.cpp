// Prints tokenizer throughput on mixed ASCII/CJK text and BM25 scoring time over 100k short
// documents.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/bm25/bm25.hpp"
#include "core/hippocampus/sparse_code.hpp"
#include "core/patterns/tokenizer.hpp"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A mix of plain, camel-case and letter-digit words, so split_camel has words to act on.
const std::vector<std::string> kWords = {
    "database", "connection", "timeout",  "retry",    "cache",     "parseXMLNode", "fooBar",
    "deploy",   "kubernetes", "postgres", "latency",  "the",       "with",         "migration",
    "index",    "query",      "redis7",   "WiFi",     "snapshot",  "error",        "rollback"};
const std::vector<std::string> kCjk = {"数据库连接", "用户登录失败", "缓存命中率", "部署",
                                       "回滚操作",   "查询超时",     "索引重建"};

// Appends whole words until the size reaches `bytes`, so the result can overshoot by one word; the
// extra 64 reserved bytes cover that. CJK words are followed by an ideographic comma one time in
// four and otherwise by nothing, while ASCII words get ". " one time in six and otherwise a space.
// The same seed always yields the same text.
std::string make_text(size_t bytes, double cjk_share, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pick(0.0, 1.0);
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) {
    if (pick(rng) < cjk_share) {
      text += kCjk[rng() % kCjk.size()];
      text += (rng() % 4 == 0) ? "，" : "";
    } else {
      text += kWords[rng() % kWords.size()];
      text += (rng() % 6 == 0) ? ". " : " ";
    }
  }
  return text;
}

// Tokenizes the same 1 MiB text until at least one second and three rounds have passed. Throughput
// is bytes times rounds over elapsed time; tokens per round approximates tokens per MiB.
void bench_tokenize(const char* label, double cjk_share, bool split_camel) {
  const std::string text = make_text(1 << 20, cjk_share, 7);
  size_t tokens = 0;
  int rounds = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < 1.0 || rounds < 3) {
    tokens += tokenizer::tokenize(text, split_camel).size();
    ++rounds;
    elapsed = seconds_since(start);
  }
  const double mb = static_cast<double>(text.size()) * rounds / (1024.0 * 1024.0);
  fmt::print("tokenize {:<22} split_camel={:d}: {:7.1f} MB/s ({} tokens per MiB)\n", label,
             split_camel, mb / elapsed, tokens / static_cast<size_t>(rounds));
}

// Each text is seeded by its index. XOR-ing the lo fields and printing the low nibble gives the
// calls an observable result.
void bench_sparse_code() {
  std::vector<std::string> texts;
  for (uint32_t k = 0; k < 10000; ++k) texts.push_back(make_text(120, 0.3, k));
  const auto start = Clock::now();
  uint64_t sink = 0;
  for (const auto& t : texts) sink ^= hippocampus::sparse_code(t).lo;
  const double elapsed = seconds_since(start);
  fmt::print("sparse_code of 10000 texts of ~120 bytes: {:.2f} us each (x{:x})\n",
             elapsed * 1e6 / texts.size(), sink & 0xF);
}

// Fills the index fields directly: a term-frequency map per document, a count of documents
// containing each term, per-document token lengths, and their mean. Documents are 60–119 bytes
// with 20% CJK words.
void bench_bm25() {
  constexpr size_t kDocs = 100000;
  bm25::Bm25Index index;
  std::mt19937 rng(11);
  uint64_t total = 0;
  for (size_t d = 0; d < kDocs; ++d) {
    const std::vector<std::string> tokens =
        tokenizer::tokenize(make_text(60 + rng() % 60, 0.2, static_cast<uint32_t>(d)), true);
    std::unordered_map<std::string, uint64_t> tf;
    for (const auto& t : tokens) ++tf[t];
    for (const auto& entry : tf) ++index.doc_freqs[entry.first];
    index.documents.push_back(std::move(tf));
    index.doc_ids.push_back(fmt::format("d{}", d));
    index.doc_lengths.push_back(tokens.size());
    total += tokens.size();
  }
  index.avg_doc_len = static_cast<double>(total) / kDocs;

  const std::vector<std::string> query =
      tokenizer::tokenize("database connection timeout 数据库 retry", true);
  constexpr int kRounds = 10;
  size_t hits = 0;
  const auto start = Clock::now();
  // The same query runs ten times; the printed time and hit count are per-query averages.
  for (int r = 0; r < kRounds; ++r) hits += bm25::score(index, query, 20).size();
  const double elapsed = seconds_since(start);
  fmt::print("bm25::score over {} documents, {} query tokens, limit 20: {:.1f} ms per query "
             "({} hits)\n",
             kDocs, query.size(), elapsed * 1e3 / kRounds, hits / kRounds);
}

}  // namespace

// Runs the tokenizer cases from pure ASCII to pure CJK, then sparse coding, then BM25.
int main() {
  bench_tokenize("ASCII", 0.0, false);
  bench_tokenize("mixed (30% CJK words)", 0.3, false);
  bench_tokenize("mixed (30% CJK words)", 0.3, true);
  bench_tokenize("CJK", 1.0, false);
  bench_sparse_code();
  bench_bm25();
  return 0;
}
