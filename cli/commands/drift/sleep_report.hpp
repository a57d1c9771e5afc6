// The printed account of one consolidation cycle, ending with a read-only tail of the drift
// report of the store the cycle worked on. Calling thread only.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "core/consolidate/stages/settings.hpp"

namespace tarnwick::cli::commands::drift {

// Prints on `out`; never fails: a store that cannot be opened for the drift tail just ends the
// report before the tail.
void print_sleep_report(const consolidate::stages::ConsolidationReport& report,
                        const std::string& db_path, const std::optional<std::string>& copy_path,
                        std::ostream& out);

}  // namespace tarnwick::cli::commands::drift
