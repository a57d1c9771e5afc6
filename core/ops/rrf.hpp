// Reciprocal rank fusion of several ranked key lists. A pure function; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::ops {

// Merges ranked lists (best first) into one ranking: each occurrence of a key at 0-based position r
// adds 1 / (r + 61) to that key's score. Keys match by exact bytes. The result holds every distinct
// key once, highest score first; equal scores keep the order in which their keys were first seen.
std::vector<std::pair<std::string, double>> reciprocal_rank_fusion(
    const std::vector<std::vector<std::string>>& lists);

}  // namespace tarnwick::ops
