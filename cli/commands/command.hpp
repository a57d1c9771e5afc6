// What every command of the command-line program takes and gives back. Values only.
#pragma once

#include <string>
#include <vector>

#include "core/util/result.hpp"

namespace tarnwick::cli {

using Args = std::vector<std::string>;

// The exit code a command chose (0 on success, or the code of a failure it has already reported
// itself), or an error for the command entry to print with exit code 1.
using CommandResult = Result<int>;

}  // namespace tarnwick::cli
