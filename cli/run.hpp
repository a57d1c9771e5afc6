// The command entry of the tarnwick program. Runs on the calling thread; may be called again in
// the same process (the Python module's console entry does).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::cli {

// `args` are the arguments after the program name. Restores the default SIGPIPE action, installs
// the logger (once per process), runs the settings commands itself and everything else through
// the dispatcher. A command error is written to `err` as one line, its messages joined by ": ".
// Returns the exit code: 0 success, 1 a failed command, 2 a setconfig usage error.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// As above on standard output and standard error.
int run(const std::vector<std::string>& args);

}  // namespace tarnwick::cli
