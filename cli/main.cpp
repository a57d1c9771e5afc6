#include <string>
#include <vector>

#include "cli/run.hpp"

// Copies the arguments after the program name into strings and returns run's result as the process
// exit status.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tarnwick::cli::run(args);
}
