/*
 * Estimates, for each query in a text file, the token cost of three ways of showing causal-edge
 * search results, and prints a Markdown table with totals. Each query runs a BM25 search (the raw
 * strategy) and a keyword search. The two ranked id lists are fused by reciprocal rank and mapped
 * back to rows through an id-keyed map. The layered strategy adds recent edges, then fused rows at
 * l1 and l2. Token counts come from a character-based estimate.
 */
#include "cli/commands/misc/bench_tokens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>
#include <iterator>
#include <sstream>

#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/config/config.hpp"
#include "core/memory/ops/search_causal.hpp"
#include "core/ops/rrf.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/store/listings.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick bench-tokens --db <PATH> --queries <file> [--topk N]";

struct Options {
  std::optional<std::string> db;
  std::optional<std::string> queries;
  uint64_t topk = 10;
};

Result<Options> parse_options(const Args& args) {
  if (args.empty()) return Error(ErrorCode::kInvalidArgument, std::string(kUsage));
  Options opts;
  // Flags are read in flag-value pairs, so a repeated flag overrides the earlier one; a flag left
  // as the last argument has no value.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    const bool has_value = i + 1 < args.size();
    if (flag == "--db") {
      if (has_value) opts.db = args[i + 1];
    } else if (flag == "--queries") {
      if (has_value) opts.queries = args[i + 1];
    } else if (flag == "--topk") {
      if (!has_value) return Error(ErrorCode::kInvalidArgument, "--topk needs a value");
      const auto k = options::parse_u64(args[i + 1]);
      if (!k) return Error(ErrorCode::kInvalidArgument, options::integer_error(args[i + 1]));
      opts.topk = *k;
    } else {
      return Error(ErrorCode::kInvalidArgument, fmt::format("unknown flag: {}", flag));
    }
  }
  // --queries is the only required flag; giving only --topk still yields the usage text.
  if (!opts.queries) return Error(ErrorCode::kInvalidArgument, std::string(kUsage));
  return opts;
}

Result<std::string> read_utf8_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error(ErrorCode::kIo, fmt::format("{}: {}", path, std::strerror(errno)));
  }
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure& e) {
    // A folder opens, but its read fails.
    return Error(ErrorCode::kIo, fmt::format("{}: {}", path, e.code().message()));
  }
  if (in.bad()) return Error(ErrorCode::kIo, fmt::format("{}: read failed", path));
  // Invalid UTF-8 is refused up front, so every query passed to the searches and to
  // estimate_tokens is valid UTF-8.
  if (!config::is_valid_utf8(text)) {
    return Error(ErrorCode::kIo, "stream did not contain valid UTF-8");
  }
  return text;
}

std::string render_rows(const std::vector<store::EdgeRow>& rows, size_t count,
                        std::string_view level) {
  std::string text;
  // Ranks start at 1 and the count is clamped to rows.size(), so asking for 5 of 3 rows renders 3.
  for (size_t i = 0; i < count && i < rows.size(); ++i) {
    text += memory::render_edge_hit(rows[i], i + 1, level).first;
  }
  return text;
}

// Ids become decimal strings because the fusion works on string keys; next_hit_for_id parses them
// back.
std::vector<std::string> id_keys(const std::vector<store::EdgeRow>& rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const store::EdgeRow& r : rows) keys.push_back(std::to_string(r.id));
  return keys;
}

// The mean is rounded to whole tokens; queries is never zero because bench_tokens refuses an empty
// query file.
std::string average(uint64_t total, size_t queries) {
  return numfmt::fixed(static_cast<double>(total) / static_cast<double>(queries), 0);
}

}  // namespace

std::optional<std::string> next_query_line(std::string_view text, size_t& pos) {
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = unicode::trim(text.substr(pos, end - pos));
    // Past a newline pos skips it; at the end of the text pos stays at size(), which ends the next
    // call. For the text a, newline, newline, space, b: the first call returns a with pos 2, and
    // the second skips the blank line to pos 3 and returns b with pos 5.
    pos = end < text.size() ? end + 1 : end;
    if (!piece.empty()) return std::string(piece);
  }
  return std::nullopt;
}

void insert_hit_by_id(std::unordered_map<int64_t, store::EdgeRow>& hits,
                      const store::EdgeRow& edge) {
  // Keyword hits are inserted after BM25 hits, so the keyword row wins for an id that both
  // searches returned.
  hits.insert_or_assign(edge.id, edge);
}

std::optional<store::EdgeRow> next_hit_for_id(
    const std::vector<std::pair<std::string, double>>& fused,
    const std::unordered_map<int64_t, store::EdgeRow>& hits, size_t& cursor, size_t& yielded,
    size_t k) {
  while (yielded < k && cursor < fused.size()) {
    // cursor advances past skipped keys too, so a resumed call never revisits them; yielded counts
    // only returned rows.
    const std::string& key = fused[cursor++].first;
    const auto id = options::parse_i64(key);
    if (!id) continue;
    const auto it = hits.find(*id);
    if (it == hits.end()) continue;
    ++yielded;
    return it->second;
  }
  return std::nullopt;
}

uint64_t estimate_tokens(std::string_view text) {
  uint64_t cjk = 0;
  uint64_t other = 0;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = unicode::decode_next(text, i);
    // The CJK Symbols and Punctuation block and the CJK Unified Ideographs block count one token
    // per character.
    if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x4E00 && cp <= 0x9FFF)) {
      ++cjk;
    } else {
      ++other;
    }
  }
  // Other characters count a quarter token, rounded up: hello (5 other) gives (5+3)/4 = 2, and two
  // ideographs plus one letter give 2 + 1 = 3.
  return cjk + (other + 3) / 4;
}

CommandResult bench_tokens(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  TW_ASSIGN_OR_RETURN(Options opts, parse_options(args));
  TW_ASSIGN_OR_RETURN(std::string text, read_utf8_file(*opts.queries));
  std::vector<std::string> queries;
  size_t pos = 0;
  while (auto q = next_query_line(text, pos)) queries.push_back(std::move(*q));
  if (queries.empty()) {
    return Error(ErrorCode::kInvalidArgument, fmt::format("no queries in {}", *opts.queries));
  }
  const std::string path = opts.db ? *opts.db : db_path();
  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(path));
  // Clamping to SIZE_MAX keeps a huge --topk from wrapping where size_t is narrower than 64 bits.
  const size_t k = static_cast<size_t>(std::min<uint64_t>(opts.topk, SIZE_MAX));

  std::string head = "# bench-tokens (token efficiency, P6)\n\n";
  head += fmt::format("db: {}   queries: {}   topk: {}\n\n", path, queries.size(), opts.topk);
  head += "| query | strategy | entries | est. tokens |\n|---|---|---|---|\n";
  out << head;

  uint64_t raw_total = 0;
  uint64_t fused_total = 0;
  uint64_t layered_total = 0;
  for (const std::string& query : queries) {
    auto bm25 = retrieval::bm25_edge_search(db, std::nullopt, query, k);
    // A failed search counts as no hits rather than stopping the run.
    const std::vector<store::EdgeRow> bm25_hits =
        bm25.ok() ? std::move(bm25).value() : std::vector<store::EdgeRow>{};
    const size_t raw_entries = std::min(k, bm25_hits.size());
    const std::string raw_text = render_rows(bm25_hits, raw_entries, "l2");

    auto keyword = retrieval::keyword_edge_search(db, std::nullopt, std::string_view(query));
    const std::vector<store::EdgeRow> keyword_hits =
        keyword.ok() ? std::move(keyword).value() : std::vector<store::EdgeRow>{};
    // Both lists are fused by reciprocal rank over id keys, and the fused order decides which rows
    // the rrf strategy shows.
    const auto fused = ops::reciprocal_rank_fusion({id_keys(bm25_hits), id_keys(keyword_hits)});
    std::unordered_map<int64_t, store::EdgeRow> by_id;
    for (const store::EdgeRow& r : bm25_hits) insert_hit_by_id(by_id, r);
    for (const store::EdgeRow& r : keyword_hits) insert_hit_by_id(by_id, r);
    std::vector<store::EdgeRow> fused_rows;
    size_t cursor = 0;
    size_t yielded = 0;
    while (auto row = next_hit_for_id(fused, by_id, cursor, yielded, k)) {
      fused_rows.push_back(std::move(*row));
    }
    const std::string fused_text = render_rows(fused_rows, fused_rows.size(), "l2");

    std::string layered_text;
    // The l0 layer lists what store::recent_edges returns for a limit of 3, independent of the
    // query; a failed listing leaves the layer empty.
    if (auto recent = store::recent_edges(db, 3); recent.ok()) {
      size_t n = 0;
      for (const store::RecentEdge& e : recent.value()) {
        layered_text += fmt::format("{}. [{}] {} →({})→ {}\n", ++n,
                                    e.task_tag ? *e.task_tag : std::string("untagged"), e.decision,
                                    e.relation, e.outcome);
      }
    }
    const size_t n = fused_rows.size();
    layered_text += render_rows(fused_rows, std::min<size_t>(n, 5), "l1");
    layered_text += render_rows(fused_rows, std::min<size_t>(n, 3), "l2");
    // Example: with 4 fused rows, entries = 3 + 4 + 3 = 10; the 3 is a fixed count for the l0
    // layer.
    const size_t layered_entries = 3 + std::min<size_t>(n, 5) + std::min<size_t>(n, 3);

    const uint64_t raw_tokens = estimate_tokens(raw_text);
    const uint64_t fused_tokens = estimate_tokens(fused_text);
    const uint64_t layered_tokens = estimate_tokens(layered_text);
    raw_total += raw_tokens;
    fused_total += fused_tokens;
    layered_total += layered_tokens;
    out << fmt::format("| {} | raw | {} | {} |\n", query, raw_entries, raw_tokens)
        << fmt::format("|   | rrf | {} | {} |\n", n, fused_tokens)
        << fmt::format("|   | layered | {} | {} |\n", layered_entries, layered_tokens);
  }

  const size_t q = queries.size();
  std::string totals = fmt::format("\n## Totals ({} queries)\n", q);
  totals += "| strategy | total tokens | avg tokens/query |\n|---|---|---|\n";
  totals += fmt::format("| raw top-{} (l2)      | {} | {} |\n", opts.topk, raw_total,
                        average(raw_total, q));
  totals += fmt::format("| rrf top-{} (l2)      | {} | {} |\n", opts.topk, fused_total,
                        average(fused_total, q));
  totals += fmt::format("| layered (l0+l1+l2)      | {} | {} |\n", layered_total,
                        average(layered_total, q));
  out << totals;
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::misc
