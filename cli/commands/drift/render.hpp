// The drift report as sectioned text for people and as one JSON document for programs. Pure
// functions of the report; they never fail on its content.
#pragma once

#include <string>

#include "core/drift/report.hpp"

namespace tarnwick::cli::commands::drift {

// Ends with a newline; stored texts in it have their terminal controls shown as escapes.
std::string render_text(const tarnwick::drift::DriftReport& report);
// Pretty-printed with two-space indentation, members in a fixed order; no trailing newline.
std::string render_json(const tarnwick::drift::DriftReport& report);

}  // namespace tarnwick::cli::commands::drift
