// The pattern miner's earlier pair scan, kept to check the current one against.
#pragma once

#include "core/patterns/mine.hpp"

namespace tarnwick::patterns::reference {

[[nodiscard]] Result<MineReport> mine_patterns(const MineParams& params, bool write);

}  // namespace tarnwick::patterns::reference
