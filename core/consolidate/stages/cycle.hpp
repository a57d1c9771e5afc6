// The offline consolidation cycle: diversity gate, salience and replay protection, q-value
// reinforcement, supersession, merging of duplicates, pattern mining, decay and collection,
// cross-task transfer and bias audit, in that order. Runs on the calling thread; every statement
// takes its own pooled connection (writes in short transactions), so other users interleave.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "core/consolidate/stages/settings.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::consolidate::stages {

// Runs one cycle as of `now` (unix seconds), printing a progress line per stage on `progress`.
// A dry run computes every counter and changes no row. The first store error ends the cycle;
// what earlier stages wrote stays.
[[nodiscard]] Result<ConsolidationReport> run_cycle(const store::CausalStore& store,
                                                    const ConsolidationSettings& settings,
                                                    bool dry_run, int64_t now,
                                                    std::ostream& progress);

}  // namespace tarnwick::consolidate::stages
