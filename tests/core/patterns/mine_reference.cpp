// The pattern miner as it was before its neighbour lists carried the pair filters inline: the
// equivalence test runs both on the same stores.
#include "tests/core/patterns/mine_reference.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <span>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/patterns/text.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/meta_edges.hpp"
#include "core/store/polarity.hpp"

namespace tarnwick::patterns::reference {
namespace {

// One item in the pair scan: either a decision from a valid causal edge or a current agent fact.
// It carries the id written as a meta-edge endpoint and the text used in pattern strings.
struct Candidate {
  std::string id;
  std::string text;
  // Borrowed from the edges vector in mine_patterns, which must outlive every use. classify and
  // record_stratum test it before any polarity lookup.
  const store::EdgeRow* edge = nullptr;  // null for a fact
  std::string normalized;  // moved to the scan's arena once the tokens are known
};

// Whether any decision under one task tag in a group ended positively or negatively; both can be
// set.
struct StratumFlags {
  bool succeeded = false;
  bool failed = false;
};

// Pairs whose shared token words are exactly the same form one group. Strata are keyed by task
// tag, so labels come out sorted with each tag once.
struct Group {
  std::map<std::string, StratumFlags> strata;  // ordered byte-wise
  std::vector<std::string> labels;
  bool confounded = false;
  bool simpson = false;
};

// A pair that passed the threshold. from and to index cands, group indexes groups, and similarity
// is kept apart from confidence because the final sort orders by it.
struct Found {
  std::string pattern;
  std::string_view relation;
  size_t from = 0;
  size_t to = 0;
  double confidence = 0.0;
  size_t group = 0;
  double similarity = 0.0;
};

// Relation names are compared by value when counting; they have static storage, so Found can hold
// views of them.
constexpr std::string_view kSimilarTo = "similar_to";
constexpr std::string_view kRepeated = "repeated";
constexpr std::string_view kContradicts = "contradicts";
constexpr std::string_view kRefines = "refines";

// Maps token strings to dense ids in first-seen order, so token sets become sorted integer arrays
// and names can be recovered for group keys.
class Interner {
 public:
  uint32_t id(const std::string& token) {
    auto [it, added] = ids_.try_emplace(token, static_cast<uint32_t>(names_.size()));
    if (added) names_.push_back(token);
    return it->second;
  }
  const std::string& name(uint32_t id) const { return names_[id]; }
  size_t size() const { return names_.size(); }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::string> names_;
};

// Counts the elements that two ascending, duplicate-free id arrays have in common, using one merge
// walk; for {1,3,5} and {3,4,5} it returns 2.
size_t common_count(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  size_t common = 0;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end();) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++common;
      ++ia;
      ++ib;
    }
  }
  return common;
}

// Packed per-candidate data read in the hot loop, so most neighbour pairs are decided without
// touching the token or text arenas.
struct Summary {
  uint32_t tok_begin = 0;      // where its tokens start in the token arena
  uint32_t tokens = 0;         // distinct content tokens
  uint32_t common_tokens = 0;  // of those, tokens whose index list is over the cut-off
  // Xor-then-multiply hash over the sorted ids. Equal sets always hash equal, so unequal hashes
  // rule out equality cheaply.
  uint64_t set_hash = 0xcbf29ce484222325ULL;
  uint32_t text_len = 0;
  // A 256-bit set with one bit per hashed pair of adjacent bytes of the normalised text.
  uint64_t bigrams[4] = {0, 0, 0, 0};
};

// False only when neither normalised text can hold the other.
bool may_contain(const Summary& a, const Summary& b) {
  const Summary& longer = a.text_len >= b.text_len ? a : b;
  const Summary& shorter = a.text_len >= b.text_len ? b : a;
  // A text under two bytes has no byte pairs to test, so it is never ruled out here.
  if (shorter.text_len < 2) return true;
  for (int w = 0; w < 4; ++w) {
    // If a byte pair of the shorter text is missing from the longer, the shorter cannot occur
    // inside it.
    if (shorter.bigrams[w] & ~longer.bigrams[w]) return false;
  }
  return true;
}

// Whether the shorter view occurs inside the longer; at equal lengths this means equal texts.
bool contains_either(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  return a.find(b) != std::string_view::npos;
}

// Appends still-valid facts as candidates with text "key: value", skipping any whose normalised
// text was already seen among decisions or earlier facts. Any step or column error ends the scan
// as a query failure.
Status collect_facts(const store::CausalStore& store, std::unordered_set<std::string>& seen,
                     std::vector<Candidate>& out) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("SELECT id, key, value, scope FROM agent_facts WHERE valid_to IS NULL"));
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return store::query_failed(row.error());
    if (!*row) return ok_status();
    auto id = stmt->get_int64(0);
    auto key = stmt->get_text(1);
    auto value = stmt->get_text(2);
    if (!id.ok()) return store::query_failed(id.error());
    if (!key.ok()) return store::query_failed(key.error());
    if (!value.ok()) return store::query_failed(value.error());
    Candidate c;
    c.text = fmt::format("{}: {}", *key, *value);
    c.normalized = normalize_text(c.text);
    // Because seen is shared with the decisions, a fact that reads like a decision after
    // normalisation is dropped.
    if (!seen.insert(c.normalized).second) continue;
    c.id = fmt::format("fact:{}", *id);
    out.push_back(std::move(c));
  }
}

// Requires a decision candidate, since it dereferences edge without checking.
store::Polarity polarity_of(const Candidate& c) {
  return store::infer_outcome_polarity(c.edge->outcome);
}

// The pattern a pair of candidates forms, by the first matching case.
Found classify(const std::vector<Candidate>& cands, size_t i, size_t j, double s) {
  const Candidate& a = cands[i];
  const Candidate& b = cands[j];
  Found f;
  f.similarity = s;
  // Any pair with a fact is a plain association with the fact as the from end; when both are
  // facts, the first index is the from end.
  if (!a.edge || !b.edge) {
    const size_t fact = !a.edge ? i : j;
    const size_t other = fact == i ? j : i;
    f.relation = kSimilarTo;
    f.pattern = fmt::format("\"{}\" ≈ \"{}\" (事实关联)", cands[fact].text, cands[other].text);
    f.from = fact;
    f.to = other;
    f.confidence = s * 0.8;
    return f;
  }
  const store::Polarity pa = polarity_of(a);
  const store::Polarity pb = polarity_of(b);
  const bool neg_a = pa == store::Polarity::kNegative;
  const bool neg_b = pb == store::Polarity::kNegative;
  const bool pos_a = pa == store::Polarity::kPositive;
  const bool pos_b = pb == store::Polarity::kPositive;
  const auto& tag_a = a.edge->task_tag;
  const auto& tag_b = b.edge->task_tag;
  // Refinement needs the same present tag on both and one failure against one success. If the
  // failure is not strictly earlier, the pair falls through to the cases below.
  if (tag_a && tag_b && *tag_a == *tag_b && ((neg_a && pos_b) || (pos_a && neg_b))) {
    const size_t failed = neg_a ? i : j;
    const size_t succeeded = neg_a ? j : i;
    if (cands[failed].edge->event_time < cands[succeeded].edge->event_time) {
      f.relation = kRefines;
      f.pattern = fmt::format("\"{}\" → \"{}\" (改进: 失败后成功)", cands[failed].text,
                              cands[succeeded].text);
      f.from = failed;
      f.to = succeeded;
      f.confidence = s * 0.85;
      return f;
    }
  }
  f.from = i;
  f.to = j;
  // Only negativity is compared, so a failure against a neutral outcome also contradicts.
  if (neg_a != neg_b) {
    f.relation = kContradicts;
    f.pattern = fmt::format("\"{}\" ≈ \"{}\" (结果矛盾: 一方失败一方未失败)", a.text, b.text);
    f.confidence = s * 0.8;
    return f;
  }
  // Optional comparison: a tag against no tag counts as different, so a tagged and an untagged
  // pair with agreeing outcomes repeat across tasks.
  if (((neg_a && neg_b) || (pos_a && pos_b)) && tag_a != tag_b) {
    f.relation = kRepeated;
    f.pattern = fmt::format("\"{}\" ≈ \"{}\" (跨任务重复: {})", a.text, b.text,
                            neg_a ? "都失败" : "都成功");
    f.confidence = s * 0.9;
    return f;
  }
  // What is left: agreeing outcomes under one tag, both untagged, or both neutral. These keep the
  // full similarity as confidence.
  f.relation = kSimilarTo;
  f.pattern = fmt::format("\"{}\" ≈ \"{}\" (相似决策)", a.text, b.text);
  f.confidence = s;
  return f;
}

// Facts add no stratum; untagged decisions share the "untagged" stratum.
void record_stratum(Group& group, const Candidate& c) {
  if (!c.edge) return;
  StratumFlags& flags = group.strata[c.edge->task_tag.value_or("untagged")];
  const store::Polarity p = polarity_of(c);
  if (p == store::Polarity::kPositive) flags.succeeded = true;
  if (p == store::Polarity::kNegative) flags.failed = true;
}

// Must run once per group, after every pair is recorded, because it appends labels.
void settle(Group& group) {
  for (const auto& [label, flags] : group.strata) group.labels.push_back(label);
  // Fewer than two task contexts cannot separate the pattern from its context; a group holding
  // only facts has none.
  group.confounded = group.labels.size() < 2;
  for (const auto& [label, flags] : group.strata) {
    // Simpson is set when some stratum only ever succeeded while another stratum failed, e.g. tag
    // a passed twice and tag b failed.
    if (!flags.succeeded || flags.failed) continue;
    for (const auto& [other, other_flags] : group.strata) {
      if (other != label && other_flags.failed) group.simpson = true;
    }
  }
}

}  // namespace

// Builds candidates and tokenises them into flat arenas. It finds neighbour pairs through an
// inverted index of uncommon tokens and scores them by Jaccard similarity. It then groups and
// classifies the pairs and accepts them in a fixed order under the total and per-node caps. Report
// counts are the same whether or not write is set.
Result<MineReport> mine_patterns(const MineParams& params, bool write) {
  TW_ASSIGN_OR_RETURN(const std::vector<store::EdgeRow> edges,
                      store::list_valid_edges(params.store));
  std::vector<Candidate> cands;
  std::unordered_set<std::string> seen;
  for (const store::EdgeRow& e : edges) {
    std::string normalized = normalize_text(e.decision);
    // Edges keep list order, and the first of several texts that are equal after normalisation
    // wins.
    if (!seen.insert(normalized).second) continue;
    Candidate c;
    c.id = e.from_id;
    c.text = e.decision;
    c.edge = &e;
    c.normalized = std::move(normalized);
    cands.push_back(std::move(c));
  }
  TW_TRY(collect_facts(params.store, seen, cands));
  // The normalised copies in seen are needed only for dedup; each candidate still holds its own
  // until it is moved into the arena.
  seen.clear();

  const TokenSet write_tools = write_tool_tokens();
  Interner interner;
  std::vector<std::vector<uint32_t>> index;  // token id -> candidate indexes, one per occurrence
  // The pair scan reads only these two arenas, candidate after candidate: the distinct content
  // tokens (sorted ids) and the normalised texts.
  const size_t n = cands.size();
  std::vector<uint32_t> tok_off(n + 1, 0);
  std::vector<uint32_t> tok_arena;
  std::vector<size_t> text_off(n + 1, 0);
  std::string text_arena;
  std::vector<uint32_t> distinct;
  for (size_t i = 0; i < n; ++i) {
    Candidate& c = cands[i];
    distinct.clear();
    for (const std::string& t : content_tokens(c.text, write_tools)) {
      const uint32_t id = interner.id(t);
      // Ids are handed out one at a time, so growing to id + 1 keeps the index in step.
      if (id >= index.size()) index.resize(id + 1);
      // Candidates are visited in ascending order, so each list is sorted; a token repeated in one
      // text adds that index again.
      index[id].push_back(static_cast<uint32_t>(i));
      distinct.push_back(id);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    tok_arena.insert(tok_arena.end(), distinct.begin(), distinct.end());
    tok_off[i + 1] = static_cast<uint32_t>(tok_arena.size());
    text_arena += c.normalized;
    text_off[i + 1] = text_arena.size();
    // Releases the candidate's string now that the arena holds the text.
    std::string().swap(c.normalized);
  }
  auto tokens_of = [&](size_t k) {
    return std::span<const uint32_t>(tok_arena.data() + tok_off[k], tok_off[k + 1] - tok_off[k]);
  };
  auto text_of = [&](size_t k) {
    return std::string_view(text_arena.data() + text_off[k], text_off[k + 1] - text_off[k]);
  };
  // A token listed more than this many times brings no pairs together. With 500 candidates the
  // cut-off is 100; with 250000 it is 250.
  const size_t cutoff = std::max<size_t>(100, n / 1000);

  // A summary per candidate that settles most neighbour pairs without reading their tokens or
  // texts: token count, tokens too common to bring pairs together, a hash of the token set and
  // a bloom of the text's byte pairs (a text inside another has its byte pairs inside too).
  std::vector<Summary> summary(n);
  for (size_t k = 0; k < n; ++k) {
    Summary& sm = summary[k];
    const auto toks = tokens_of(k);
    sm.tok_begin = tok_off[k];
    sm.tokens = static_cast<uint32_t>(toks.size());
    for (uint32_t t : toks) {
      // Counted by list length including repeats, matching the test in the pair loop below.
      sm.common_tokens += index[t].size() > cutoff;
      sm.set_hash = (sm.set_hash ^ t) * 0x100000001b3ULL;
    }
    const std::string_view text = text_of(k);
    sm.text_len = static_cast<uint32_t>(text.size());
    // Each adjacent byte pair sets one of 256 bits.
    for (size_t c = 1; c < text.size(); ++c) {
      const auto bit = (static_cast<uint32_t>(static_cast<unsigned char>(text[c - 1])) * 31U +
                        static_cast<unsigned char>(text[c])) &
                       255U;
      sm.bigrams[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }

  MineReport report;
  std::vector<Found> found;
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> group_of;
  // shared[j]: distinct short-list tokens i and j have in common; touched: the j with shared > 0.
  // The order in which neighbours are tested changes nothing: counters add up and the found
  // patterns are sorted afterwards.
  std::vector<uint32_t> shared(n, 0);
  std::vector<uint32_t> touched;
  // For each i, gathers every later candidate that shares an uncommon token, then settles each
  // such pair once.
  for (size_t i = 0; i < n; ++i) {
    const auto a = tokens_of(i);
    const std::string_view a_text = text_of(i);
    const Summary& sa = summary[i];
    touched.clear();
    for (uint32_t t : a) {
      const auto& list = index[t];
      if (list.size() > cutoff) continue;
      // Only candidates after i are visited, so each unordered pair is met once.
      auto it = std::upper_bound(list.begin(), list.end(), static_cast<uint32_t>(i));
      for (uint32_t previous = static_cast<uint32_t>(i); it != list.end(); ++it) {
        const uint32_t j = *it;
        // Relies on the list being sorted, so repeats of j are adjacent.
        if (j == previous) continue;  // the token repeated in j
        previous = j;
        if (shared[j]++ == 0) touched.push_back(j);
      }
    }
    // The pairs are settled in a random walk over the candidates: fetch ahead what they read.
    constexpr size_t kAhead = 8;
    for (size_t k = 0; k < touched.size(); ++k) {
      if (k + kAhead < touched.size()) __builtin_prefetch(&summary[touched[k + kAhead]]);
      if (k + kAhead / 2 < touched.size()) {
        __builtin_prefetch(tok_arena.data() + summary[touched[k + kAhead / 2]].tok_begin);
      }
      const uint32_t j = touched[k];
      const uint32_t short_common = shared[j];
      // Reset as it is read, so shared is all zero again before the next i.
      shared[j] = 0;
      const Summary& sb = summary[j];
      const std::span<const uint32_t> b(tok_arena.data() + sb.tok_begin, sb.tokens);
      // Equal sizes make std::equal safe. Equal token sets count as the same item, however
      // differently the texts are written.
      if (sa.tokens == sb.tokens && sa.set_hash == sb.set_hash &&
          std::equal(a.begin(), a.end(), b.begin())) {
        ++report.skipped_self;
        continue;
      }
      // The bloom check only skips the substring search when that search is sure to fail.
      if (may_contain(sa, sb) && contains_either(a_text, text_of(j))) {
        ++report.skipped_self;
        continue;
      }
      // Counts distinct content tokens, so duplicates and write-tool words do not help a text
      // pass.
      if (sa.tokens < params.min_tokens || sb.tokens < params.min_tokens) {
        ++report.skipped_short;
        continue;
      }
      // Shared tokens are the short-list ones counted above plus at most the common ones both
      // have; a pair below the threshold even then is dropped unread.
      const size_t bound = short_common + std::min(sa.common_tokens, sb.common_tokens);
      const size_t bound_either = sa.tokens + sb.tokens - bound;
      // Example: six tokens each, four shared uncommon tokens and at most one common one give 5/7
      // ≈ 0.714. At threshold 0.65 the exact count is still taken.
      if (bound_either > 0 && static_cast<double>(bound) / static_cast<double>(bound_either) <
                                  params.similarity_threshold) {
        continue;
      }
      const size_t common = common_count(a, b);
      const size_t either = a.size() + b.size() - common;
      // For two six-token texts sharing five tokens, common is 5 and either is 7, giving 5/7.
      const double s =
          either == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(either);
      if (s < params.similarity_threshold) continue;
      Found f = classify(cands, i, j, s);
      std::vector<std::string> words;
      // Same merge walk as common_count, but it keeps the shared words so they can name the group.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end();) {
        if (*ia < *ib) {
          ++ia;
        } else if (*ib < *ia) {
          ++ib;
        } else {
          words.push_back(interner.name(*ia));
          ++ia;
          ++ib;
        }
      }
      std::sort(words.begin(), words.end());
      // Sorted shared words joined by spaces: pairs sharing the same words land in one group
      // whatever their other tokens.
      std::string key = fmt::format("{}", fmt::join(words, " "));
      auto [g, added] = group_of.try_emplace(std::move(key), groups.size());
      if (added) groups.emplace_back();
      f.group = g->second;
      // Strata are recorded for every found pair, including pairs the caps drop later.
      record_stratum(groups[f.group], cands[i]);
      record_stratum(groups[f.group], cands[j]);
      found.push_back(std::move(f));
    }
  }
  for (Group& g : groups) settle(g);

  // Highest similarity first, then by from id and to id, so which pairs survive the caps does not
  // depend on scan order.
  std::stable_sort(found.begin(), found.end(), [&](const Found& x, const Found& y) {
    if (x.similarity > y.similarity) return true;
    if (y.similarity > x.similarity) return false;
    const std::string& xf = cands[x.from].id;
    const std::string& yf = cands[y.from].id;
    if (xf != yf) return xf < yf;
    return cands[x.to].id < cands[y.to].id;
  });

  uint64_t accepted = 0;
  // Keys are views of ids in cands, which does not change after this point.
  std::unordered_map<std::string_view, uint64_t> degree;
  for (const Found& f : found) {
    const std::string& from_id = cands[f.from].id;
    const std::string& to_id = cands[f.to].id;
    uint64_t& from_degree = degree[from_id];
    uint64_t& to_degree = degree[to_id];
    // A capped pair takes no slot from either end. With max_per_node 0, every pair is capped.
    if (accepted >= params.max_total || from_degree >= params.max_per_node ||
        to_degree >= params.max_per_node) {
      ++report.capped;
      continue;
    }
    ++from_degree;
    ++to_degree;
    ++accepted;
    const Group& g = groups[f.group];
    if (write) {
      // Pairs in a confounded group are stored at half their confidence.
      const double confidence = g.confounded ? f.confidence * 0.5 : f.confidence;
      TW_TRY(store::upsert_meta_edge(params.store, from_id, to_id, f.relation, f.pattern,
                                     confidence, g.labels, g.confounded, g.simpson));
    }
    if (f.relation == kSimilarTo) ++report.similar_to;
    if (f.relation == kRepeated) ++report.repeated;
    if (f.relation == kContradicts) ++report.contradicts;
    if (f.relation == kRefines) ++report.refines;
    if (g.confounded) ++report.confounded;
    if (g.simpson) ++report.simpson;
  }
  return report;
}

}  // namespace tarnwick::patterns::reference
