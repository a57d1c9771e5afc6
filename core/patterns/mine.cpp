#include "core/patterns/mine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <limits>
#include <span>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/patterns/prefix_join.hpp"
#include "core/patterns/text.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/store/meta_edges.hpp"
#include "core/store/polarity.hpp"

namespace tarnwick::patterns {
namespace {

// Views into the edge listing, the facts' own strings and the set of normalised texts seen.
struct Candidate {
  std::string_view id;
  std::string_view text;
  const store::EdgeRow* edge = nullptr;  // null for a fact
  std::string_view normalized;
};

struct StratumFlags {
  bool succeeded = false;
  bool failed = false;
};

struct Group {
  std::map<std::string, StratumFlags> strata;  // ordered byte-wise
  std::vector<std::string> labels;
  bool confounded = false;
  bool simpson = false;
};

struct Found {
  std::string pattern;
  std::string_view relation;
  size_t from = 0;
  size_t to = 0;
  double confidence = 0.0;
  size_t group = 0;
  double similarity = 0.0;
};

constexpr std::string_view kSimilarTo = "similar_to";
constexpr std::string_view kRepeated = "repeated";
constexpr std::string_view kContradicts = "contradicts";
constexpr std::string_view kRefines = "refines";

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

// What the pair scan reads of a neighbour. Every neighbour list holds a copy of its members'
// summaries, so the scan walks lists in order instead of jumping to each neighbour.
struct Summary {
  uint32_t index = 0;          // the candidate
  uint32_t tokens = 0;         // distinct content tokens
  uint32_t common_tokens = 0;  // of those, tokens over the cut-off
  uint32_t text_len = 0;       // of the normalised text
  uint64_t set_hash = 0xcbf29ce484222325ULL;
  uint64_t bigrams[2] = {0, 0};
  uint64_t common_mask = 0;  // common_bit of each token over the cut-off
};

// One of 64 bits per token: a token whose bit is clear in a mask is not among its tokens.
unsigned common_bit(uint32_t token) { return (token * 0x9E3779B1U) >> 26; }

// False only when neither normalised text can hold the other.
bool may_contain(const Summary& a, const Summary& b) {
  const Summary& longer = a.text_len >= b.text_len ? a : b;
  const Summary& shorter = a.text_len >= b.text_len ? b : a;
  if (shorter.text_len < 2) return true;
  return (shorter.bigrams[0] & ~longer.bigrams[0]) == 0 &&
         (shorter.bigrams[1] & ~longer.bigrams[1]) == 0;
}

bool contains_either(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  return a.find(b) != std::string_view::npos;
}

Status collect_facts(const store::CausalStore& store, std::unordered_set<std::string>& seen,
                     std::deque<std::string>& owned, std::vector<Candidate>& out) {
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
    std::string text = fmt::format("{}: {}", *key, *value);
    auto [normalized, added] = seen.insert(normalize_text(text));
    if (!added) continue;
    Candidate c;
    c.text = owned.emplace_back(std::move(text));
    c.id = owned.emplace_back(fmt::format("fact:{}", *id));
    c.normalized = *normalized;
    out.push_back(c);
  }
}

store::Polarity polarity_of(const Candidate& c) {
  return store::infer_outcome_polarity(c.edge->outcome);
}

// The pattern a pair of candidates forms, by the first matching case.
Found classify(const std::vector<Candidate>& cands, size_t i, size_t j, double s) {
  const Candidate& a = cands[i];
  const Candidate& b = cands[j];
  Found f;
  f.similarity = s;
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
  if (neg_a != neg_b) {
    f.relation = kContradicts;
    f.pattern = fmt::format("\"{}\" ≈ \"{}\" (结果矛盾: 一方失败一方未失败)", a.text, b.text);
    f.confidence = s * 0.8;
    return f;
  }
  if (((neg_a && neg_b) || (pos_a && pos_b)) && tag_a != tag_b) {
    f.relation = kRepeated;
    f.pattern = fmt::format("\"{}\" ≈ \"{}\" (跨任务重复: {})", a.text, b.text,
                            neg_a ? "都失败" : "都成功");
    f.confidence = s * 0.9;
    return f;
  }
  f.relation = kSimilarTo;
  f.pattern = fmt::format("\"{}\" ≈ \"{}\" (相似决策)", a.text, b.text);
  f.confidence = s;
  return f;
}

void record_stratum(Group& group, const Candidate& c) {
  if (!c.edge) return;
  StratumFlags& flags = group.strata[c.edge->task_tag.value_or("untagged")];
  const store::Polarity p = polarity_of(c);
  if (p == store::Polarity::kPositive) flags.succeeded = true;
  if (p == store::Polarity::kNegative) flags.failed = true;
}

void settle(Group& group) {
  for (const auto& [label, flags] : group.strata) group.labels.push_back(label);
  group.confounded = group.labels.size() < 2;
  for (const auto& [label, flags] : group.strata) {
    if (!flags.succeeded || flags.failed) continue;
    for (const auto& [other, other_flags] : group.strata) {
      if (other != label && other_flags.failed) group.simpson = true;
    }
  }
}

// An ASCII byte that is neither a letter nor a digit: where a word of the tokenizer ends.
bool separator_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && !((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'));
}

constexpr uint64_t kHashBase = 0x100000001b3ULL;

// The core of a normalised text: from its first to its last separator byte, holding some other
// byte between them. A text inside another has its core there too, starting and ending on
// separator bytes, so a text's cores are found among its stretches between separator bytes.
struct Core {
  uint64_t hash = 0;
  uint32_t length = 0;
};

std::optional<Core> core_of(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && !separator_byte(text[first])) ++first;
  size_t last = text.size();
  while (last > first && !separator_byte(text[last - 1])) --last;
  if (first >= text.size() || last - first < 3) return std::nullopt;
  const std::string_view core = text.substr(first, last - first);
  if (std::all_of(core.begin(), core.end(), separator_byte)) return std::nullopt;
  Core c;
  for (char ch : core) c.hash = c.hash * kHashBase + static_cast<unsigned char>(ch) + 1;
  c.length = static_cast<uint32_t>(core.size());
  return c;
}

// The cores of the served candidates by hash: an open-addressing table over the sorted list,
// with a two-bit filter in front that most stretches of a text fail.
class CoreTable {
 public:
  explicit CoreTable(std::vector<std::pair<uint64_t, uint32_t>> entries)
      : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end());
    size_t capacity = 16;
    while (capacity < entries_.size() * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    size_t filter_bits = 512;
    while (filter_bits < entries_.size() * 16) filter_bits *= 2;
    filter_.assign(filter_bits / 64, 0);
    filter_shift_ = 64 - static_cast<unsigned>(std::countr_zero(filter_bits));
    for (size_t k = 0; k < entries_.size(); ++k) {
      const uint64_t h = entries_[k].first;
      if (k > 0 && entries_[k - 1].first == h) continue;
      size_t s = slot_of(h);
      while (slots_[s].start != kEmpty) s = (s + 1) & mask_;
      slots_[s] = Slot{h, static_cast<uint32_t>(k)};
      for (uint64_t bit : filter_bits_of(h)) filter_[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }

  // The candidates whose core has this hash, via visit(candidate).
  template <class Visit>
  void find(uint64_t h, const Visit& visit) const {
    for (uint64_t bit : filter_bits_of(h)) {
      if (!((filter_[bit / 64] >> (bit % 64)) & 1U)) return;
    }
    for (size_t s = slot_of(h); slots_[s].start != kEmpty; s = (s + 1) & mask_) {
      if (slots_[s].hash != h) continue;
      for (size_t k = slots_[s].start; k < entries_.size() && entries_[k].first == h; ++k) {
        visit(entries_[k].second);
      }
      return;
    }
  }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  struct Slot {
    uint64_t hash = 0;
    uint32_t start = kEmpty;
  };
  size_t slot_of(uint64_t h) const { return (h * 0x9E3779B97F4A7C15ULL) >> 20 & mask_; }
  std::array<uint64_t, 2> filter_bits_of(uint64_t h) const {
    return {h >> filter_shift_, (h * 0xC2B2AE3D27D4EB4FULL) >> filter_shift_};
  }

  std::vector<std::pair<uint64_t, uint32_t>> entries_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<uint64_t> filter_;
  unsigned filter_shift_ = 0;
};

// Whether two ascending token lists (rarest first) share a token below `rare_end`.
bool share_rare(std::span<const uint32_t> a, std::span<const uint32_t> b, uint32_t rare_end) {
  for (size_t x = 0, y = 0; x < a.size() && y < b.size();) {
    if (a[x] >= rare_end || b[y] >= rare_end) return false;
    if (a[x] < b[y]) {
      ++x;
    } else if (b[y] < a[x]) {
      ++y;
    } else {
      return true;
    }
  }
  return false;
}

// Hands every neighbour pair that the pair tests could count or keep to examine(i, j), i < j,
// once, without walking every pair that shares a token (their number grows with the square of
// the store on a natural vocabulary). A candidate is served when it is not short, needs two
// shared tokens or more to reach the threshold and has a core. Then:
// - pairs of served candidates that can reach the threshold come from the prefix join, which
//   also yields every pair of equal token sets; they take all the tests;
// - any other pair of served candidates counts only when one text holds the other (skipped as
//   itself), and those are found through the cores;
// - pairs with an unserved candidate are found by walking that candidate's neighbour lists.
template <class TextOf, class Examine>
void scan_by_prefix_join(const TokenSets& sets, uint32_t rare_end, const MineParams& params,
                         const TextOf& text_of, const Examine& examine, MineReport& report) {
  const size_t n = sets.size();
  std::vector<uint32_t> prefix(n, 0);
  std::vector<std::pair<uint64_t, uint32_t>> cores;
  std::vector<uint8_t> length_used;
  for (size_t k = 0; k < n; ++k) {
    const size_t size = sets.of(k).size();
    if (size < params.min_tokens) continue;
    const uint32_t p = join_prefix(size, params.similarity_threshold);
    if (p == 0) continue;
    const std::optional<Core> core = core_of(text_of(k));
    if (!core) continue;
    prefix[k] = p;
    cores.emplace_back(core->hash, static_cast<uint32_t>(k));
    if (length_used.size() <= core->length) length_used.resize(core->length + 1, 0);
    length_used[core->length] = 1;
  }
  std::vector<uint32_t> unserved;
  for (size_t k = 0; k < n; ++k) {
    const auto toks = sets.of(k);
    if (prefix[k] == 0 && !toks.empty() && toks[0] < rare_end) {
      unserved.push_back(static_cast<uint32_t>(k));
    }
  }
  const PrefixJoin join(sets, rare_end, prefix);
  join.for_each([&](uint32_t x, uint32_t y, uint32_t) { examine(x, y); });

  // Texts inside other texts among the served.
  {
    const CoreTable table(std::move(cores));
    std::vector<uint64_t> power(1, 1);
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> seps;
    std::vector<uint32_t> inside;
    for (size_t i = 0; i < n; ++i) {
      if (prefix[i] == 0) continue;
      const std::string_view text = text_of(i);
      seps.clear();
      hashes.assign(1, 0);
      for (size_t c = 0; c < text.size(); ++c) {
        if (separator_byte(text[c])) seps.push_back(static_cast<uint32_t>(c));
        hashes.push_back(hashes.back() * kHashBase + static_cast<unsigned char>(text[c]) + 1);
      }
      while (power.size() <= text.size()) power.push_back(power.back() * kHashBase);
      inside.clear();
      for (size_t a = 0; a < seps.size(); ++a) {
        for (size_t b = a + 1; b < seps.size(); ++b) {
          const size_t length = seps[b] - seps[a] + 1;
          if (length >= length_used.size()) break;
          if (!length_used[length]) continue;
          const uint64_t h = hashes[seps[b] + 1] - hashes[seps[a]] * power[length];
          table.find(h, [&](uint32_t j) {
            const std::string_view other = text_of(j);
            if (j != i && other.size() < text.size() &&
                text.find(other) != std::string_view::npos) {
              inside.push_back(j);
            }
          });
        }
      }
      std::sort(inside.begin(), inside.end());
      inside.erase(std::unique(inside.begin(), inside.end()), inside.end());
      for (uint32_t j : inside) {
        const auto x = static_cast<uint32_t>(std::min<size_t>(i, j));
        const auto y = static_cast<uint32_t>(std::max<size_t>(i, j));
        if (!join.yields(x, y) && share_rare(sets.of(x), sets.of(y), rare_end)) {
          ++report.skipped_self;
        }
      }
    }
  }

  if (unserved.empty()) return;
  std::vector<uint8_t> is_unserved(n, 0);
  std::vector<uint8_t> wanted(rare_end, 0);
  for (uint32_t x : unserved) {
    is_unserved[x] = 1;
    for (uint32_t t : sets.of(x)) {
      if (t >= rare_end) break;
      wanted[t] = 1;
    }
  }
  std::vector<std::vector<uint32_t>> lists(rare_end);
  for (size_t k = 0; k < n; ++k) {
    for (uint32_t t : sets.of(k)) {
      if (t >= rare_end) break;
      if (wanted[t]) lists[t].push_back(static_cast<uint32_t>(k));
    }
  }
  std::vector<uint8_t> marked(n, 0);
  std::vector<uint32_t> touched;
  for (uint32_t x : unserved) {
    touched.clear();
    for (uint32_t t : sets.of(x)) {
      if (t >= rare_end) break;
      for (uint32_t y : lists[t]) {
        if (y == x || (is_unserved[y] && y < x) || marked[y]) continue;
        marked[y] = 1;
        touched.push_back(y);
      }
    }
    for (uint32_t y : touched) {
      marked[y] = 0;
      examine(std::min(x, y), std::max(x, y));
    }
  }
}

}  // namespace

std::string to_string(const MineReport& r) {
  return fmt::format(
      "MineReport {{ similar_to: {}, repeated: {}, contradicts: {}, refines: {}, skipped_self: {}, "
      "skipped_short: {}, capped: {}, confounded: {}, simpson: {} }}",
      r.similar_to, r.repeated, r.contradicts, r.refines, r.skipped_self, r.skipped_short,
      r.capped, r.confounded, r.simpson);
}

Result<MineReport> mine_patterns(const MineParams& params, bool write) {
  TW_ASSIGN_OR_RETURN(const std::vector<store::EdgeRow> edges,
                      store::list_valid_edges(params.store));
  std::vector<Candidate> cands;
  std::unordered_set<std::string> seen;  // its nodes stay put, so candidates keep views of them
  std::deque<std::string> fact_strings;
  for (const store::EdgeRow& e : edges) {
    auto [normalized, added] = seen.insert(normalize_text(e.decision));
    if (!added) continue;
    Candidate c;
    c.id = e.from_id;
    c.text = e.decision;
    c.edge = &e;
    c.normalized = *normalized;
    cands.push_back(c);
  }
  TW_TRY(collect_facts(params.store, seen, fact_strings, cands));

  const TokenSet write_tools = write_tool_tokens();
  Interner interner;
  std::vector<uint32_t> occurrences;  // per token id, repeats within a text included
  // The distinct content tokens (sorted ids) and the normalised texts, candidate after candidate.
  const size_t n = cands.size();
  TokenSets sets;
  sets.off.assign(n + 1, 0);
  std::vector<size_t> text_off(n + 1, 0);
  std::string text_arena;
  std::vector<uint32_t> distinct;
  for (size_t i = 0; i < n; ++i) {
    Candidate& c = cands[i];
    distinct.clear();
    for (const std::string& t : content_tokens(c.text, write_tools)) {
      const uint32_t id = interner.id(t);
      if (id >= occurrences.size()) occurrences.resize(id + 1, 0);
      ++occurrences[id];
      distinct.push_back(id);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    sets.arena.insert(sets.arena.end(), distinct.begin(), distinct.end());
    sets.off[i + 1] = static_cast<uint32_t>(sets.arena.size());
    text_arena += c.normalized;
    text_off[i + 1] = text_arena.size();
  }
  seen.clear();
  auto tokens_of = [&](size_t k) { return sets.of(k); };
  auto text_of = [&](size_t k) {
    return std::string_view(text_arena.data() + text_off[k], text_off[k + 1] - text_off[k]);
  };
  const size_t cutoff = std::max<size_t>(100, n / 1000);
  const double threshold = params.similarity_threshold;
  // Thresholds in (0, 1] take the prefix join: tokens are renumbered rarest first (their names
  // through `former`).
  const bool joined = threshold > 0.0 && threshold <= 1.0;
  std::vector<uint32_t> former;
  uint32_t rare_end = 0;
  if (joined) rare_end = rank_tokens_by_rarity(sets, occurrences, cutoff, &former);
  auto name_of = [&](uint32_t t) -> const std::string& {
    return interner.name(joined ? former[t] : t);
  };

  // A summary per candidate that settles most neighbour pairs without reading their tokens or
  // texts: token count, tokens too common to bring pairs together and a mask of them, a hash of
  // the token set and a bloom of the text's byte pairs (a text inside another has its byte pairs
  // inside too).
  std::vector<Summary> summary(n);
  for (size_t k = 0; k < n; ++k) {
    Summary& sm = summary[k];
    const auto toks = tokens_of(k);
    sm.index = static_cast<uint32_t>(k);
    sm.tokens = static_cast<uint32_t>(toks.size());
    for (uint32_t t : toks) {
      if (occurrences[t] > cutoff) {
        ++sm.common_tokens;
        sm.common_mask |= uint64_t{1} << common_bit(t);
      }
      sm.set_hash = (sm.set_hash ^ t) * 0x100000001b3ULL;
    }
    const std::string_view text = text_of(k);
    sm.text_len = static_cast<uint32_t>(text.size());
    for (size_t c = 1; c < text.size(); ++c) {
      const auto bit = (static_cast<uint32_t>(static_cast<unsigned char>(text[c - 1])) * 31U +
                        static_cast<unsigned char>(text[c])) &
                       127U;
      sm.bigrams[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }

  MineReport report;
  std::vector<Found> found;
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> group_of;
  // A pair of similarity s at least the threshold becomes a found pattern in its group. The
  // order in which pairs are taken changes nothing: counters add up, groups only gather flags
  // and the found patterns are sorted afterwards.
  auto add_found = [&](size_t i, size_t j, double s) {
    const auto a = tokens_of(i);
    const auto b = tokens_of(j);
    Found f = classify(cands, i, j, s);
    std::vector<std::string> words;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end();) {
      if (*ia < *ib) {
        ++ia;
      } else if (*ib < *ia) {
        ++ib;
      } else {
        words.push_back(name_of(*ia));
        ++ia;
        ++ib;
      }
    }
    std::sort(words.begin(), words.end());
    std::string key = fmt::format("{}", fmt::join(words, " "));
    auto [g, added] = group_of.try_emplace(std::move(key), groups.size());
    if (added) groups.emplace_back();
    f.group = g->second;
    record_stratum(groups[f.group], cands[i]);
    record_stratum(groups[f.group], cands[j]);
    found.push_back(std::move(f));
  };
  // The pair tests in their order, for two neighbours i < j.
  auto examine = [&](size_t i, size_t j) {
    const auto a = tokens_of(i);
    const auto b = tokens_of(j);
    if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin())) {
      ++report.skipped_self;
      return;
    }
    if (may_contain(summary[i], summary[j]) && contains_either(text_of(i), text_of(j))) {
      ++report.skipped_self;
      return;
    }
    if (a.size() < params.min_tokens || b.size() < params.min_tokens) {
      ++report.skipped_short;
      return;
    }
    const size_t common = common_count(a, b);
    const size_t either = a.size() + b.size() - common;
    const double s =
        either == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(either);
    if (s < threshold) return;
    add_found(i, j, s);
  };

  if (joined) {
    scan_by_prefix_join(sets, rare_end, params, text_of, examine, report);
  } else {
    // Per token at most the cut-off: the summaries of the candidates holding it, ascending.
    std::vector<std::vector<Summary>> neighbours(occurrences.size());
    for (size_t t = 0; t < occurrences.size(); ++t) {
      if (occurrences[t] <= cutoff) neighbours[t].reserve(occurrences[t]);
    }
    for (size_t k = 0; k < n; ++k) {
      for (uint32_t t : tokens_of(k)) {
        if (occurrences[t] <= cutoff) neighbours[t].push_back(summary[k]);
      }
    }
    // shared[j]: distinct short-list tokens i and j have in common; touched: j's summary, for
    // the j with shared > 0.
    std::vector<uint32_t> shared(n, 0);
    std::vector<const Summary*> touched;
    std::vector<unsigned> a_common_bits;
    // Candidates are taken in list order, so i's own place in each of its lists is the number
    // of list members taken before it.
    std::vector<uint32_t> taken(occurrences.size(), 0);
    for (size_t i = 0; i < n; ++i) {
      const auto a = tokens_of(i);
      const std::string_view a_text = text_of(i);
      const Summary& sa = summary[i];
      touched.clear();
      a_common_bits.clear();
      for (uint32_t t : a) {
        if (occurrences[t] > cutoff) {
          a_common_bits.push_back(common_bit(t));
          continue;
        }
        const auto& list = neighbours[t];
        for (auto it = list.begin() + ++taken[t]; it != list.end(); ++it) {
          if (shared[it->index]++ == 0) touched.push_back(&*it);
        }
      }
      for (const Summary* neighbour : touched) {
        const Summary& sb = *neighbour;
        const uint32_t j = sb.index;
        const uint32_t short_common = shared[j];
        shared[j] = 0;
        if (sa.tokens == sb.tokens && sa.set_hash == sb.set_hash &&
            std::equal(a.begin(), a.end(), tokens_of(j).begin())) {
          ++report.skipped_self;
          continue;
        }
        if (may_contain(sa, sb) && contains_either(a_text, text_of(j))) {
          ++report.skipped_self;
          continue;
        }
        if (sa.tokens < params.min_tokens || sb.tokens < params.min_tokens) {
          ++report.skipped_short;
          continue;
        }
        // Shared tokens are the short-list ones counted above plus at most those common ones
        // of i whose bit j's mask has (and no more than j's common ones); a pair below the
        // threshold even then is dropped unread.
        uint32_t common_possible = 0;
        for (unsigned bit : a_common_bits) {
          common_possible += static_cast<uint32_t>((sb.common_mask >> bit) & 1U);
        }
        const size_t bound = short_common + std::min(common_possible, sb.common_tokens);
        const size_t bound_either = sa.tokens + sb.tokens - bound;
        if (bound_either > 0 &&
            static_cast<double>(bound) / static_cast<double>(bound_either) < threshold) {
          continue;
        }
        const std::span<const uint32_t> b = tokens_of(j);
        const size_t common = common_count(a, b);
        const size_t either = a.size() + b.size() - common;
        const double s =
            either == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(either);
        if (s < threshold) continue;
        add_found(i, j, s);
      }
    }
  }
  for (Group& g : groups) settle(g);

  std::stable_sort(found.begin(), found.end(), [&](const Found& x, const Found& y) {
    if (x.similarity > y.similarity) return true;
    if (y.similarity > x.similarity) return false;
    const std::string_view xf = cands[x.from].id;
    const std::string_view yf = cands[y.from].id;
    if (xf != yf) return xf < yf;
    return cands[x.to].id < cands[y.to].id;
  });

  uint64_t accepted = 0;
  std::unordered_map<std::string_view, uint64_t> degree;
  for (const Found& f : found) {
    const std::string_view from_id = cands[f.from].id;
    const std::string_view to_id = cands[f.to].id;
    uint64_t& from_degree = degree[from_id];
    uint64_t& to_degree = degree[to_id];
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

}  // namespace tarnwick::patterns
