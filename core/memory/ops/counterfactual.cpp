/*
 * Compares two options by the causal edges recorded for each and returns a rendered comparison,
 * which is also logged as a prediction. query finds each side's episodes by semantic search,
 * falling back to BM25 per side, or runs one paired BM25 pass when neither side gets semantic
 * hits; an edge found for both options is then kept on one side only. The sides are tallied by
 * polarity, decision forks joining an A edge to a B edge are read, and a fork majority outranks
 * the pooled net scores. Store failures only drop evidence, and answer_or turns any exception into
 * a warning text.
 */
#include "core/memory/ops/counterfactual.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/memory/blocking.hpp"
#include "core/memory/memory.hpp"
#include "core/memory/ops/common.hpp"
#include "core/patterns/tokenizer.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/store/causal_bm25.hpp"
#include "core/store/chains.hpp"
#include "core/store/pool.hpp"
#include "core/store/polarity.hpp"
#include "core/util/clock.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::memory {
namespace {

// Episodes per side when the caller passes no limit.
constexpr size_t kDefaultLimit = 5;
// Example lines kept per tally, taken from the first episodes in retrieval order.
constexpr size_t kExamples = 3;
// Semantic hits scoring below this are skipped; a NaN score also fails the >= test and is skipped.
constexpr double kSemanticFloor = 0.5;

// Joins each fork to its two edges, only while both are live (valid_to null), and to both edges'
// cause and effect chunk texts; columns 4–7 describe edge A and 8–11 edge B, as fork_rows reads
// them. In SQLite a CROSS JOIN keeps its left table outer, so decision_forks drives the join.
constexpr std::string_view kForkSelect =
    "SELECT f.id, f.edge_id_a, f.edge_id_b, ea.context_fingerprint, "
    "cfa.text, cta.text, ea.relation, ea.outcome_polarity, "
    "cfb.text, ctb.text, eb.relation, eb.outcome_polarity "
    "FROM decision_forks f "
    "CROSS JOIN causal_edges ea ON ea.id = f.edge_id_a AND ea.valid_to IS NULL "
    "CROSS JOIN causal_edges eb ON eb.id = f.edge_id_b AND eb.valid_to IS NULL "
    "JOIN chunks cfa ON cfa.id = ea.from_id JOIN chunks cta ON cta.id = ea.to_id "
    "JOIN chunks cfb ON cfb.id = eb.from_id JOIN chunks ctb ON ctb.id = eb.to_id ";
// method is always "contrastive" and evidence always null here; verdict is prefer_a, prefer_b or
// no_difference as chosen in query.
constexpr std::string_view kInsertPrediction =
    "INSERT INTO pending_predictions "
    "(created_at, option_a, option_b, task_tag, verdict, method, confidence, evidence) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// One edge of a fork: its cause text, effect text, relation and stored polarity, which may be
// null.
struct ForkSide {
  int64_t edge_id = 0;
  std::string decision;
  std::string outcome;
  std::string relation;
  std::optional<std::string> polarity;
};

struct ForkRow {
  int64_t id = 0;
  std::string fingerprint;
  ForkSide a;
  ForkSide b;
};

// A context fingerprint as the fork line shows it: the unit separator between task tag and
// context becomes " | " (no tag: the context alone), and any other control character a space.
std::string readable_fingerprint(std::string_view fingerprint) {
  // "ci\x1fretry" becomes "ci | retry"; a separator at position 0 is dropped with nothing before
  // it, and no separator keeps the whole string.
  const size_t sep = fingerprint.find('\x1f');
  std::string out;
  if (sep != std::string_view::npos && sep > 0) {
    out.append(fingerprint.substr(0, sep));
    out += " | ";
  }
  out.append(sep == std::string_view::npos ? fingerprint : fingerprint.substr(sep + 1));
  // Works byte by byte: bytes of multi-byte UTF-8 characters are 0x80 or above and stay untouched.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = ' ';
  }
  return out;
}

// Only a null stored polarity falls back to inferring from the outcome text; any stored word other
// than the three named reads as neutral.
std::string_view polarity_word(const store::EdgeRow& e) {
  if (e.outcome_polarity) {
    const std::string& p = *e.outcome_polarity;
    if (p == "positive" || p == "negative" || p == "mixed") return p;
    return "neutral";
  }
  return store::polarity_text(store::infer_outcome_polarity(e.outcome));
}

// Reads every fork with either edge among `ids`; query calls it only with a non-empty list. The
// list is bound twice, once per IN list, so ids {7, 9} fill ?1..?4 with 7, 9, 7, 9.
Result<std::vector<ForkRow>> fork_rows(const store::CausalStore& store,
                                       const std::vector<int64_t>& ids) {
  std::string marks;
  for (size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
  // The forks drive the join through their two id indexes (left to itself the planner walks
  // every live edge first); rows come in the order that walk gave them.
  const std::string sql =
      fmt::format("{}WHERE f.edge_id_a IN ({}) OR f.edge_id_b IN ({}) "
                  "ORDER BY f.edge_id_a, f.edge_id_b",
                  kForkSelect, marks, marks);
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  // The statement text changes with the number of ids and is prepared uncached.
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare_uncached(sql));
  int index = 1;
  for (int round = 0; round < 2; ++round) {
    for (int64_t id : ids) stmt.bind(index++, id);
  }
  std::vector<ForkRow> rows;
  // Any read error returns the error, and query then shows no forks at all.
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    ForkRow row;
    TW_ASSIGN_OR_RETURN(row.id, stmt.get_int64(0));
    TW_ASSIGN_OR_RETURN(row.a.edge_id, stmt.get_int64(1));
    TW_ASSIGN_OR_RETURN(row.b.edge_id, stmt.get_int64(2));
    TW_ASSIGN_OR_RETURN(row.fingerprint, stmt.get_text(3));
    int col = 4;
    for (ForkSide* side : {&row.a, &row.b}) {
      TW_ASSIGN_OR_RETURN(side->decision, stmt.get_text(col));
      TW_ASSIGN_OR_RETURN(side->outcome, stmt.get_text(col + 1));
      TW_ASSIGN_OR_RETURN(side->relation, stmt.get_text(col + 2));
      TW_ASSIGN_OR_RETURN(side->polarity, stmt.get_opt_text(col + 3));
      col += 4;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns the row id of the new pending prediction.
Result<int64_t> log_prediction(const store::CausalStore& store, std::string_view option_a,
                               std::string_view option_b, std::optional<std::string_view> task_tag,
                               std::string_view verdict, double confidence) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(kInsertPrediction));
  stmt->bind(1, clock::now_unix())
      .bind(2, option_a)
      .bind(3, option_b)
      .bind(4, task_tag)
      .bind(5, verdict)
      .bind(6, "contrastive")
      .bind(7, confidence)
      .bind_null(8);
  TW_TRY(stmt->run());
  return conn->last_insert_rowid();
}

// The semantic episodes of an option, when an embedding comes back and keeps a row.
std::optional<OptionEpisodes> semantic_option_episodes(Memory& memory, std::string_view option,
                                                       std::optional<std::string_view> task_tag,
                                                       size_t limit) {
  // A failed request and an empty vector both leave the option to BM25.
  auto vector = embed_query_blocking(option);
  if (!vector.ok() || !*vector) return std::nullopt;
  // Asks for 2 × limit so hits dropped by the floor or tag filter can be replaced, e.g. limit 5
  // fetches 10 and keeps at most 5; a limit past half of size_t's range is used as is, so the
  // doubling cannot overflow.
  const size_t wanted = limit > std::numeric_limits<size_t>::max() / 2 ? limit : 2 * limit;
  auto hits = store::semantic_search_edges(memory.store, **vector, wanted);
  if (!hits.ok()) return std::nullopt;
  OptionEpisodes found{{}, "semantic"};
  for (auto& hit : *hits) {
    if (found.episodes.size() >= limit) break;
    if (!(hit.score >= kSemanticFloor)) continue;
    // The task tag must match exactly; without one every tag is accepted.
    if (task_tag && hit.edge.task_tag != *task_tag) continue;
    found.episodes.push_back(std::move(hit.edge));
  }
  // No hit surviving the filters counts as no semantic result, so the caller falls back to BM25.
  if (found.episodes.empty()) return std::nullopt;
  return found;
}

// A failed search gives an empty list still labelled "bm25".
OptionEpisodes bm25_option_episodes(Memory& memory, std::string_view option,
                                    std::optional<std::string_view> task_tag, size_t limit) {
  auto rows = retrieval::bm25_edge_search(memory.store, task_tag, option, limit);
  return {rows.ok() ? std::move(*rows) : std::vector<store::EdgeRow>{}, "bm25"};
}

// The rows of a BM25 search, noted as read as retrieval::bm25_edge_search notes them; none when
// it failed.
std::vector<store::EdgeRow> bm25_rows(Memory& memory,
                                      Result<std::vector<retrieval::EdgeHit>> hits) {
  if (!hits.ok()) return {};
  std::vector<store::EdgeRow> rows;
  std::vector<int64_t> ids;
  rows.reserve(hits->size());
  ids.reserve(hits->size());
  for (auto& h : *hits) {
    ids.push_back(h.edge.id);
    rows.push_back(std::move(h.edge));
  }
  // All found ids are noted in one call, in hit order.
  memory.store.note_access(ids);
  return rows;
}

// Two positive and one negative give "A. "<option>" (n=3): 2 positive / 1 negative / 0 mixed / 0
// neutral", then one arrow line per example.
std::string side_block(std::string_view letter, std::string_view option, const EpisodeTally& t) {
  std::string out = fmt::format(
      "{}. \"{}\" (n={}): {} positive / {} negative / {} mixed / {} neutral\n", letter,
      unicode::ellipsize(option, 60), t.n(), t.positive, t.negative, t.mixed, t.neutral);
  for (const auto& example : t.examples) out += fmt::format("   → {}\n", example);
  return out;
}

// Case-insensitive match against four tags; only these get the replay advice in the answer.
bool closed_world_tag(std::string_view tag) {
  const std::string lowered = unicode::to_lower(tag);
  return lowered == "test" || lowered == "config" || lowered == "build" || lowered == "bench";
}

std::string query(Memory& memory, std::string_view decision, std::string_view alternative,
                  std::optional<std::string_view> task_tag, size_t limit) {
  OptionEpisodes side_a;
  OptionEpisodes side_b;
  auto semantic_a = semantic_option_episodes(memory, decision, task_tag, limit);
  auto semantic_b = semantic_option_episodes(memory, alternative, task_tag, limit);
  // Each side is searched separately here, with semantic hits when found and BM25 otherwise; the
  // label records which.
  if (!semantic_a && !semantic_b) {
    // Both by BM25: one pass serves what the two texts have in common.
    auto [a, b] = store::search_causal_bm25_pair(memory.store, task_tag,
                                                 tokenizer::tokenize(decision, true),
                                                 tokenizer::tokenize(alternative, true), limit);
    side_a = {bm25_rows(memory, std::move(a)), "bm25"};
    // The buffer holds an edge once until a check-out writes it: write A's reads before noting
    // B's, so an edge both found is counted twice, as when the two were searched in turn.
    { (void)store::checkout_connection(memory.store); }
    side_b = {bm25_rows(memory, std::move(b)), "bm25"};
  } else {
    side_a = semantic_a ? std::move(*semantic_a)
                        : bm25_option_episodes(memory, decision, task_tag, limit);
    side_b = semantic_b ? std::move(*semantic_b)
                        : bm25_option_episodes(memory, alternative, task_tag, limit);
  }

  // An edge found for both options stays with the option that ranked it higher (A on a tie).
  std::unordered_map<int64_t, size_t> pos_a;
  std::unordered_map<int64_t, size_t> pos_b;
  for (size_t i = 0; i < side_a.episodes.size(); ++i) pos_a.emplace(side_a.episodes[i].id, i);
  for (size_t i = 0; i < side_b.episodes.size(); ++i) pos_b.emplace(side_b.episodes[i].id, i);
  // Edge 42 at position 3 in A and 1 in B leaves A (3 > 1) and stays in B; at equal positions it
  // leaves B. Both tests read the position maps built before either erasure, and emplace keeps an
  // edge's first position if a side lists it twice.
  std::erase_if(side_a.episodes, [&](const store::EdgeRow& e) {
    auto b = pos_b.find(e.id);
    return b != pos_b.end() && pos_a.at(e.id) > b->second;
  });
  std::erase_if(side_b.episodes, [&](const store::EdgeRow& e) {
    auto a = pos_a.find(e.id);
    return a != pos_a.end() && a->second <= pos_b.at(e.id);
  });

  // Tallied after de-duplication, so a shared edge counts on one side only.
  const EpisodeTally tally_a = tally_episodes(side_a.episodes);
  const EpisodeTally tally_b = tally_episodes(side_b.episodes);

  std::unordered_set<int64_t> ids_a;
  std::unordered_set<int64_t> ids_b;
  std::vector<int64_t> ids;
  // ids lists A's edges then B's; after de-duplication the two sets share no id.
  for (const auto& e : side_a.episodes) ids_a.insert(e.id), ids.push_back(e.id);
  for (const auto& e : side_b.episodes) ids_b.insert(e.id), ids.push_back(e.id);

  std::vector<ForkRow> forks;
  // No episodes means no fork query; a failed query leaves forks empty.
  if (!ids.empty()) {
    auto rows = fork_rows(memory.store, ids);
    if (rows.ok()) forks = std::move(*rows);
  }

  // Same-context contrast: pairs with one edge on each side; a positive edge against a negative
  // one wins the pair for its side.
  auto side_of = [&](int64_t id) -> char {
    // Side A is checked first; after de-duplication an id is on at most one side.
    if (ids_a.count(id)) return 'A';
    if (ids_b.count(id)) return 'B';
    return 0;
  };
  size_t contrasting = 0;
  size_t wins_a = 0;
  size_t wins_b = 0;
  for (const auto& f : forks) {
    const char sa = side_of(f.a.edge_id);
    const char sb = side_of(f.b.edge_id);
    // Forks with an edge on neither side or both edges on one side are still listed below but not
    // counted.
    if (!sa || !sb || sa == sb) continue;
    ++contrasting;
    const std::string pa = f.a.polarity.value_or("");
    const std::string pb = f.b.polarity.value_or("");
    char winner = 0;
    // Only a strict positive-against-negative pair picks a winner; any other pair, null included,
    // counts as contrasting without one. Three contrasting pairs with A winning two and B none
    // give "favors A (2/3 contrasting pair(s))".
    if (pa == "positive" && pb == "negative") winner = sa;
    if (pa == "negative" && pb == "positive") winner = sb;
    if (winner == 'A') ++wins_a;
    if (winner == 'B') ++wins_b;
  }
  std::optional<char> fork_favors;
  std::string fork_text;
  // Equal wins, 0–0 included, leave the conclusion to the pooled tallies.
  if (contrasting > 0 && wins_a != wins_b) {
    fork_favors = wins_a > wins_b ? 'A' : 'B';
    fork_text = fmt::format("same-context evidence {} ({}/{} contrasting pair(s))",
                            *fork_favors == 'A' ? "favors A" : "favors B", std::max(wins_a, wins_b),
                            contrasting);
  }

  const std::string conclusion =
      fork_favors ? fmt::format("{} (outranks the pooled distribution)", fork_text)
                  : pooled_verdict(tally_a, tally_b);

  const double net_a = tally_a.net();
  const double net_b = tally_b.net();
  std::optional<std::string_view> verdict;
  // A verdict, and so a logged prediction, needs episodes on both sides.
  if (tally_a.n() > 0 && tally_b.n() > 0) {
    if (fork_favors) {
      verdict = *fork_favors == 'A' ? "prefer_a" : "prefer_b";
    } else if (net_a > net_b) {
      verdict = "prefer_a";
    } else if (net_b > net_a) {
      verdict = "prefer_b";
    } else {
      verdict = "no_difference";
    }
  }
  std::optional<int64_t> prediction_id;
  if (verdict) {
    // Nets 2 and −1 give 0.25 × 3 = 0.75; a gap of 4 or more clamps to 1, equal nets to 0.1.
    const double confidence = std::min(1.0, std::max(0.1, 0.25 * std::fabs(net_a - net_b)));
    auto id = log_prediction(memory.store, decision, alternative, task_tag, *verdict, confidence);
    // A failed insert only leaves out the prediction line.
    if (id.ok()) prediction_id = *id;
  }

  // The answer says [semantic] only when both sides came from semantic search.
  const bool semantic = side_a.method == "semantic" && side_b.method == "semantic";
  std::string out =
      "⚠️ contrastive/empirical counterfactual over recorded alternatives — not a Orvane Rung-3 "
      "SCM "
      "counterfactual\n";
  out += fmt::format("{} Comparing recorded evidence:\n\n", semantic ? "[semantic]" : "[bm25]");
  out += side_block("A", decision, tally_a);
  out += side_block("B", alternative, tally_b);
  // Every fork read is listed; "A" marks its first edge when on side A, "B" its second when on
  // side B.
  if (!forks.empty()) {
    out +=
        fmt::format("\n🔀 Same-context branches (natural experiments, {} pair(s)):\n", forks.size());
    for (const auto& f : forks) {
      out += fmt::format("   [{}] {}{} →({})→ \"{}\" [{}]  vs  {}{} →({})→ \"{}\" [{}]\n",
                         unicode::ellipsize(readable_fingerprint(f.fingerprint), 48),
                         ids_a.count(f.a.edge_id) ? "A" : "",
                         unicode::ellipsize(f.a.decision, 40), f.a.relation,
                         unicode::ellipsize(f.a.outcome, 40), f.a.polarity.value_or("?"),
                         ids_b.count(f.b.edge_id) ? "B" : "", unicode::ellipsize(f.b.decision, 40),
                         f.b.relation, unicode::ellipsize(f.b.outcome, 40),
                         f.b.polarity.value_or("?"));
    }
  }
  out += fmt::format("\nConclusion: {}\n", conclusion);
  if (prediction_id) {
    out += fmt::format(
        "📐 Prediction #{} logged — resolved automatically when either option is recorded.\n",
        *prediction_id);
    // The replay advice appears only after a prediction was logged.
    if (task_tag && closed_world_tag(*task_tag)) {
      out += fmt::format(
          "🧪 Closed-world decision (task_tag={}): instead of estimating — replay it. Apply "
          "the "
          "alternative in a sandbox, execute, then record the outcome with record_decision(…, "
          "context=<same as the original edge>). The prediction resolves automatically; over "
          "time prediction_report separates replayed facts from estimates.\n",
          *task_tag);
    }
  }
  return out;
}

}  // namespace

// 3 positive, 1 negative and 2 mixed give 3 − 1 − 1 = 1.0; neutral episodes add nothing.
double EpisodeTally::net() const {
  return static_cast<double>(positive) - static_cast<double>(negative) -
         0.5 * static_cast<double>(mixed);
}

// Semantic episodes when any survive the floor and tag filter, else BM25; the same per-side
// fallback query applies when at least one side has semantic hits.
OptionEpisodes retrieve_option_episodes(Memory& memory, std::string_view option,
                                        std::optional<std::string_view> task_tag, size_t limit) {
  if (auto found = semantic_option_episodes(memory, option, task_tag, limit)) {
    return std::move(*found);
  }
  return bm25_option_episodes(memory, option, task_tag, limit);
}

// Every episode is counted; only the first kExamples become example lines of the form "outcome"
// (conf N%, polarity).
EpisodeTally tally_episodes(const std::vector<store::EdgeRow>& episodes) {
  EpisodeTally t;
  for (const auto& e : episodes) {
    const std::string_view word = polarity_word(e);
    if (word == "positive") {
      ++t.positive;
    } else if (word == "negative") {
      ++t.negative;
    } else if (word == "mixed") {
      ++t.mixed;
    } else {
      ++t.neutral;
    }
    if (t.examples.size() < kExamples) {
      t.examples.push_back(fmt::format("\"{}\" (conf {}%, {})", unicode::ellipsize(e.outcome, 60),
                                       numfmt::percent(e.confidence), word));
    }
  }
  return t;
}

// The empty cases are checked first, so a side with no episodes never wins; otherwise the higher
// net wins and equal nets cannot be told apart, each net shown to one decimal.
std::string pooled_verdict(const EpisodeTally& a, const EpisodeTally& b) {
  if (a.n() == 0 && b.n() == 0) {
    return "📭 insufficient evidence: no recorded episodes for either option — record outcomes "
           "with record_decision to build it.";
  }
  if (a.n() == 0) return "insufficient evidence: no recorded episodes matching option A.";
  if (b.n() == 0) return "insufficient evidence: no recorded episodes matching option B.";
  const double net_a = a.net();
  const double net_b = b.net();
  if (net_a > net_b) {
    return fmt::format("recorded evidence favors A (net {} vs {})", numfmt::signed_fixed(net_a, 1),
                       numfmt::signed_fixed(net_b, 1));
  }
  if (net_b > net_a) {
    return fmt::format("recorded evidence favors B (net {} vs {})", numfmt::signed_fixed(net_b, 1),
                       numfmt::signed_fixed(net_a, 1));
  }
  return fmt::format("insufficient evidence to distinguish (both net {})",
                     numfmt::signed_fixed(net_a, 1));
}

// limit defaults to 5 episodes per side; every failure inside query yields the warning prefix and
// its message instead of throwing.
std::string counterfactual_query(Memory& memory, std::string_view decision,
                                 std::string_view alternative,
                                 std::optional<std::string_view> task_tag,
                                 std::optional<size_t> limit) {
  return answer_or("⚠️ counterfactual query could not complete: ", [&] {
    return query(memory, decision, alternative, task_tag, limit.value_or(kDefaultLimit));
  });
}

}  // namespace tarnwick::memory
