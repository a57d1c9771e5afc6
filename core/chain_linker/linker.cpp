/*
 * Adds "caused" bridge edges from the outcome of an earlier causal edge to the decision of a later
 * one, when they lie under five minutes apart and the earlier outcome's words match the later
 * decision's. link_store loads every live edge in event-time order with its word lists and failure
 * flag, counts the pairs that would loop on a shared chunk, scans the pairs, then prints counters
 * and a sample of multi-hop chains. Bridges carry task_tag "chain-link:text" and discovered_by
 * "rule", which is how load_edges recognises them on later runs and keeps them out of pairing.
 */
#include "core/chain_linker/linker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/store/chains.hpp"
#include "core/store/edges.hpp"
#include "core/store/errors.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::chain_linker {

namespace {

constexpr std::string_view kLogTarget = "tarnwick::chain_linker";
// Matched as substrings of the lowercased outcome, so "panic" also matches "panicked" and "not
// found" needs its space.
constexpr std::array<std::string_view, 6> kFailureCues = {"error",  "failed",    "panic",
                                                          "denied", "not found", "fatal"};
// From this gap on no pair can reach the confidence floor (0.4 × 0.65 < 0.3).
constexpr int64_t kBridgeWindowSeconds = 300;
// Worked bounds: a failure pair 45 s apart scores 0.8 × 0.65 = 0.52 and a plain overlap pair 120 s
// apart 0.6 × 0.55 = 0.33, both at or above kMinBridgeConfidence.
constexpr double kFailureFactor = 0.65;
constexpr double kOverlapFactor = 0.55;
constexpr double kMinBridgeConfidence = 0.3;
constexpr size_t kChainsShown = 3;
constexpr size_t kHopsShown = 3;
constexpr size_t kHopTextBytes = 50;
constexpr std::string_view kBridgeTagTemplate = "chain-link:{}";
constexpr std::string_view kBridgeTagRule = "text";
constexpr std::string_view kBridgeDiscoveredBy = "rule";

// A loaded edge with what every pair needs of it, computed once.
struct ScanEdge {
  LinkEdge edge;
  // A bridge of an earlier run: it leads from an outcome to a decision and is stamped with the
  // time of that run, so as either end of a pair it would bridge an episode to itself or to an
  // earlier one (and a fix back to the failure it fixed). It takes part in no pair.
  bool bridge = false;
  bool failure = false;
  std::vector<std::string> outcome_words;   // sorted
  std::vector<std::string> decision_words;  // sorted
};

// word_set's ordered set yields the words sorted and without repeats, which overlap's merge relies
// on.
std::vector<std::string> sorted_words(std::string_view text) {
  auto set = word_set(text);
  return {set.begin(), set.end()};
}

// Counts the common words of two sorted, duplicate-free lists in one merge pass.
size_t overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

bool word_char(char32_t c) {
  return unicode::is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_';
}

// fmt::runtime is needed because the template is a string_view, not a compile-time format string;
// the result is "chain-link:text".
std::string bridge_tag() { return fmt::format(fmt::runtime(kBridgeTagTemplate), kBridgeTagRule); }

Result<std::vector<ScanEdge>> load_edges(const store::CausalStore& store) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  // cf is the chunk the edge starts from and ct the one it ends at, so column 2 is the decision
  // text and column 3 the outcome; column 5 uses IS so a null task_tag compares as false rather
  // than null.
  TW_ASSIGN_OR_RETURN(auto stmt,
                      conn->prepare("SELECT ce.from_id, ce.to_id, cf.text, ct.text, ce.event_time, "
                                    "ce.task_tag IS ?1 AND ce.discovered_by IS ?2 "
                                    "FROM causal_edges ce JOIN chunks cf ON cf.id = ce.from_id "
                                    "JOIN chunks ct ON ct.id = ce.to_id "
                                    "WHERE ce.valid_to IS NULL ORDER BY ce.event_time ASC"));
  stmt->bind(1, bridge_tag()).bind(2, kBridgeDiscoveredBy);
  std::vector<ScanEdge> edges;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return store::query_failed(row.error());
    if (!*row) break;
    ScanEdge e;
    auto from = stmt->get_text(0);
    auto to = stmt->get_text(1);
    auto decision = stmt->get_text(2);
    auto outcome = stmt->get_text(3);
    auto time = stmt->get_int64(4);
    // Columns are checked in select order and the first error is returned before any value is
    // moved out.
    for (const Error* err :
         {from.ok() ? nullptr : &from.error(), to.ok() ? nullptr : &to.error(),
          decision.ok() ? nullptr : &decision.error(), outcome.ok() ? nullptr : &outcome.error(),
          time.ok() ? nullptr : &time.error()}) {
      if (err) return store::query_failed(*err);
    }
    e.edge = LinkEdge{std::move(*from), std::move(*to), std::move(*decision), std::move(*outcome),
                      *time};
    e.bridge = stmt->int64_at(5) != 0;
    edges.push_back(std::move(e));
  }
  for (auto& e : edges) {
    e.failure = has_failure_cue(unicode::to_lower(e.edge.outcome));
    e.outcome_words = sorted_words(e.edge.outcome);
    e.decision_words = sorted_words(e.edge.decision);
  }
  return edges;
}

Result<bool> link_exists(const store::CausalStore& store, const std::string& from,
                         const std::string& to) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  // Counts edges with these endpoints whether invalidated or not, so any earlier edge between the
  // two chunks blocks a new bridge.
  TW_ASSIGN_OR_RETURN(
      auto stmt,
      conn->prepare("SELECT COUNT(*) FROM causal_edges WHERE from_id = ?1 AND to_id = ?2"));
  stmt->bind(1, from).bind(2, to);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  if (!row) return store::db_error("Query returned no rows");
  TW_ASSIGN_OR_RETURN(int64_t count, stmt->get_int64(0));
  return count > 0;
}

Status insert_bridge(const store::CausalStore& store, const std::string& from,
                     const std::string& to, double confidence) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(
      auto stmt, conn->prepare("INSERT INTO causal_edges"
                               " (from_id, to_id, relation, confidence, discovered_by, event_time,"
                               " discovered_at, task_tag)"
                               " VALUES (?1, ?2, 'caused', ?3, ?4, ?5, ?5, ?6)"));
  // event_time and discovered_at both take the current time through ?5, which is why a bridge sits
  // at the time of the run that made it.
  stmt->bind(1, from)
      .bind(2, to)
      .bind(3, confidence)
      .bind(4, kBridgeDiscoveredBy)
      .bind(5, clock::now_unix())
      .bind(6, bridge_tag());
  return stmt->run();
}

// Later edges (by position) that start where each edge ends: the pairs that would be self-loops.
uint64_t count_self_loops(const std::vector<ScanEdge>& edges) {
  // Positions are pushed in ascending order, so each list is sorted for upper_bound.
  std::unordered_map<std::string_view, std::vector<size_t>> by_from;
  for (size_t j = 0; j < edges.size(); ++j) {
    if (!edges[j].bridge) by_from[edges[j].edge.from_id].push_back(j);
  }
  uint64_t n = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (edges[i].bridge) continue;
    auto it = by_from.find(edges[i].edge.to_id);
    if (it == by_from.end()) continue;
    const auto& positions = it->second;
    // Example: edge 0 ends at chunk X and edges 2 and 5 start at X, so edge 0 adds 2. This counts
    // all later edges regardless of their time gap.
    n += static_cast<uint64_t>(positions.end() -
                               std::upper_bound(positions.begin(), positions.end(), i));
  }
  return n;
}

// Gap of b after a, saturating instead of overflowing.
int64_t gap(int64_t a, int64_t b) {
  int64_t d = 0;
  // On overflow the saturated result keeps the sign, so the window check still breaks for a far
  // later edge.
  if (__builtin_sub_overflow(b, a, &d)) return b > a ? INT64_MAX : INT64_MIN;
  return d;
}

// Pairs in position order. Edges come sorted by event time, so once a later edge is at least
// kBridgeWindowSeconds away none after it can link either; self-loops were counted apart.
Status scan(const store::CausalStore& store, const std::vector<ScanEdge>& edges,
            LinkCounters& counters) {
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto& a = edges[i];
    if (a.bridge) continue;
    for (size_t j = i + 1; j < edges.size(); ++j) {
      const auto& b = edges[j];
      const int64_t dt = gap(a.edge.event_time, b.edge.event_time);
      // Break rather than continue: edges are sorted by event time, so every edge after j is at
      // least as far away.
      if (dt >= kBridgeWindowSeconds) break;
      if (b.bridge) continue;
      if (a.edge.to_id == b.edge.from_id) continue;
      // Equal timestamps give no order between the edges, so same-second pairs are never bridged.
      if (dt <= 0) continue;
      const double weight = time_weight(dt);
      const size_t shared = overlap(a.outcome_words, b.decision_words);
      double confidence = 0.0;
      // Inside the window time_weight is 0.8 or 0.6, so the weight test always passes here; a
      // failure outcome needs two shared words, any other outcome three.
      if (weight >= 0.4 && a.failure && shared >= 2) {
        confidence = weight * kFailureFactor;
      } else if (weight >= 0.4 && shared >= 3) {
        confidence = weight * kOverlapFactor;
      } else {
        continue;
      }
      if (confidence < kMinBridgeConfidence) continue;
      TW_ASSIGN_OR_RETURN(bool exists, link_exists(store, a.edge.to_id, b.edge.from_id));
      // Counted before the existence check, so pairs already bridged by an earlier run count as
      // links too.
      ++counters.text_overlap_links;
      if (exists) continue;
      // A failed insert is logged and the scan goes on, while a failed existence query ends the
      // whole scan with its error. Bridges inserted here are not in edges, so they pair with
      // nothing in this run.
      auto inserted = insert_bridge(store, a.edge.to_id, b.edge.from_id, confidence);
      if (inserted.ok()) {
        ++counters.bridges_created;
      } else {
        log::debug(kLogTarget,
                   fmt::format("Bridge creation failed: {}", inserted.error().message()));
      }
    }
  }
  return ok_status();
}

void print_chain_sample(const std::vector<store::Chain>& chains, std::ostream& out) {
  if (chains.empty()) {
    out << "No multi-hop chains found yet.\n"
        << "(This is expected if the session didn't have failure→fix→test sequences.)\n";
    return;
  }
  out << fmt::format("Found {} chains! Sample:\n", chains.size());
  // At most three chains of at most three hops each are shown; the header still gives the full
  // count.
  for (size_t c = 0; c < chains.size() && c < kChainsShown; ++c) {
    const auto& chain = chains[c];
    out << fmt::format("  Chain {}: {} hops\n", c + 1, chain.size());
    for (size_t h = 0; h < chain.size() && h < kHopsShown; ++h) {
      std::string_view text = chain[h].from_text;
      // The prefix is cut with floor_char_boundary at kHopTextBytes and passed through
      // terminal_text::visible before printing.
      text = text.substr(0, unicode::floor_char_boundary(text, kHopTextBytes));
      out << fmt::format("    hop {}: {}\n", chain[h].hop, terminal_text::visible(text));
    }
  }
}

}  // namespace

// Example: a 45 s gap gives 0.8, 120 s gives 0.6, 450 s gives 0.4.
double time_weight(int64_t gap_seconds) {
  if (gap_seconds < 60) return 0.8;
  if (gap_seconds < 300) return 0.6;
  if (gap_seconds < 600) return 0.4;
  if (gap_seconds < 3600) return 0.3;
  return 0.15;
}

std::set<std::string> word_set(std::string_view text) {
  const std::string lowered = unicode::to_lower(text);
  std::set<std::string> words;
  std::string_view s = lowered;
  size_t i = 0;
  size_t start = 0;
  auto flush = [&](size_t end) {
    // Keeps only tokens longer than three bytes: "cache had no TTL" yields just "cache". Length is
    // in bytes, so a word of two two-byte characters is kept.
    if (end - start > 3) words.emplace(s.substr(start, end - start));
  };
  while (i < s.size()) {
    const size_t at = i;
    const char32_t c = unicode::decode_next(s, i);
    // '-', '.' and '_' count as word characters, so "config.yaml" stays one word; any other
    // character ends the current word and the next starts after it.
    if (!word_char(c)) {
      flush(at);
      start = i;
    }
  }
  flush(s.size());
  return words;
}

bool has_failure_cue(std::string_view lowered_outcome) {
  return std::any_of(kFailureCues.begin(), kFailureCues.end(), [&](std::string_view cue) {
    return lowered_outcome.find(cue) != std::string_view::npos;
  });
}

Result<LinkCounters> link_store(const store::CausalStore& store, std::string_view db_path,
                                std::ostream& out) {
  TW_ASSIGN_OR_RETURN(int64_t before, store::count_edges(store));
  out << "=== Rudada Chain Linker ===\n"
      << fmt::format("DB: {} ({} edges before linking)\n\n", db_path, before);
  // Flushed so the header appears before the pair scan starts.
  out.flush();
  if (before == 0) {
    return Error(ErrorCode::kNotFound, "No edges. Run `extract` or `reasoning` first.");
  }

  TW_ASSIGN_OR_RETURN(auto edges, load_edges(store));
  LinkCounters counters;
  counters.edges_scanned = edges.size();
  counters.self_loops_skipped = count_self_loops(edges);
  TW_TRY(scan(store, edges, counters));

  out << "=== Linking complete ===\n"
      << fmt::format("  Edges scanned:          {}\n", counters.edges_scanned)
      << fmt::format("  Temporal links found:   {}\n", counters.temporal_links)
      << fmt::format("  Text-overlap links:     {}\n", counters.text_overlap_links)
      << fmt::format("  Self-loops skipped:     {}\n", counters.self_loops_skipped)
      << fmt::format("  Bridge edges created:   {}\n", counters.bridges_created);

  TW_ASSIGN_OR_RETURN(int64_t after, store::count_edges(store));
  out << fmt::format("\nTotal edges after linking: {}\n", after)
      << "\n=== Multi-hop chain check ===\n";
  out.flush();

  // Sample chains are queried with "error", 5 and 0.15 and only printed; they do not change the
  // returned counters.
  TW_ASSIGN_OR_RETURN(auto chains, store::query_cause_chains(store, "error", 5, 0.15));
  print_chain_sample(chains, out);
  out.flush();
  return counters;
}

}  // namespace tarnwick::chain_linker
