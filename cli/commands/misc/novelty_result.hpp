// What the novelty gate says about one decision and its actual outcome. A plain value.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::cli::commands::misc {

struct NoveltyResult {
  std::vector<std::string> predicted;  // expected outcomes, at most five from the graph
  std::vector<std::string> warnings;   // at most three
  float surprise = 0;
  bool should_record = false;  // surprise above 0.5
};

}  // namespace tarnwick::cli::commands::misc
