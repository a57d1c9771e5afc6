// The program's usage text and the help command. Pure.
#pragma once

#include <ostream>
#include <string_view>

#include "cli/commands/command.hpp"

namespace tarnwick::cli::commands::misc {

// 59 lines, each ending with a newline.
extern const std::string_view kUsage;

// Writes the usage text to `out` unchanged; arguments are ignored. Always succeeds.
CommandResult help(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc
