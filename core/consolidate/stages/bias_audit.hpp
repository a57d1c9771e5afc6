// Stage 5 of the consolidation cycle: the store's three bias detectors fill the report, and the
// edges behind a skewed tag or an unchanging repetition get a review flag. Calling thread only.
#pragma once

#include <cstdint>

#include "core/consolidate/stages/settings.hpp"
#include "core/store/pool.hpp"
#include "core/util/result.hpp"

namespace tarnwick::consolidate::stages {

// Fills polarity_skews, low_variance and confidence_drift, flags their edges unless this is a
// dry run and returns (and stores as bias_flagged) the number of flags written. A detector's
// error ends the audit; a flag that cannot be written is passed over.
[[nodiscard]] Result<uint64_t> audit_bias(const store::CausalStore& store,
                                          const ConsolidationSettings& settings, bool dry_run,
                                          ConsolidationReport& report);

}  // namespace tarnwick::consolidate::stages
