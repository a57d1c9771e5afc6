// The chain linker: bridges from an earlier edge's outcome to a later decision that followed it
// within minutes and shares its words, then a sample of the multi-hop chains that now end in an
// error. Runs on the calling thread; each database step checks out its own pooled connection, so
// other writers may interleave with a run.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::chain_linker {

// One live edge as the scan sees it.
struct LinkEdge {
  std::string from_id;
  std::string to_id;
  std::string decision;
  std::string outcome;
  int64_t event_time = 0;
};

struct LinkCounters {
  uint64_t edges_scanned = 0;
  uint64_t temporal_links = 0;  // no rule adds to it
  uint64_t text_overlap_links = 0;
  uint64_t self_loops_skipped = 0;
  uint64_t bridges_created = 0;
};

// Weight of the gap between two decisions, in seconds (positive).
double time_weight(int64_t gap_seconds);
// Lower-cased words of more than three bytes, split at anything but letters, digits, "-", "."
// and "_".
std::set<std::string> word_set(std::string_view text);
// Whether a lower-cased outcome names a failure ("error", "failed", …, as substrings).
bool has_failure_cue(std::string_view lowered_outcome);

// The whole run over an open store: header, scan, report and chain check on `out`. `db_path` is
// only printed. Bridges of earlier runs are loaded (and counted as scanned) but take part in no
// pair, so a second run over an unchanged store adds nothing. An error ends the run after
// whatever was already printed; bridges inserted before it stay.
[[nodiscard]] Result<LinkCounters> link_store(const store::CausalStore& store,
                                              std::string_view db_path, std::ostream& out);

}  // namespace tarnwick::chain_linker
