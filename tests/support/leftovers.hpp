// Temp files as a killed writer of this process's pid would have left them beside a target: the
// names util::create_temp_file tries first next, planted before an atomic writer runs.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/util/temp_file.hpp"

namespace tarnwick::testing {

inline constexpr char kLeftoverBytes[] = "leftover of a killed writer";

// Plants "<prefix>.tmp-<pid>-<n>" in `dir`, each holding kLeftoverBytes, for the first `count`
// numbers (those a fresh process of this pid tries first) and the next `count` that
// util::create_temp_file tries in this one; returns them, or nothing when the probe cannot create
// a file there. Other threads of the process must not write through util::create_temp_file
// until the writer under test has.
inline std::vector<std::filesystem::path> plant_leftovers(const std::filesystem::path& dir,
                                                          const std::string& prefix,
                                                          int count = 8) {
  auto probe = util::create_temp_file(dir, prefix, 0600);
  if (!probe.ok()) return {};
  ::close(probe->fd);
  std::filesystem::remove(probe->path);
  const std::string name = probe->path.filename().string();
  const unsigned long long probed = std::stoull(name.substr(name.rfind('-') + 1));
  std::vector<std::filesystem::path> out;
  const auto plant = [&](unsigned long long n) {
    out.push_back(dir / (prefix + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
    std::ofstream(out.back(), std::ios::binary) << kLeftoverBytes;
  };
  const auto limit = static_cast<unsigned long long>(count);
  for (unsigned long long n = 0; n < limit && n <= probed; ++n) plant(n);
  for (unsigned long long k = 1; k <= limit; ++k) plant(probed + k);
  return out;
}

// How many of `planted` are gone or no longer hold kLeftoverBytes (0 when none was touched).
inline size_t leftovers_touched(const std::vector<std::filesystem::path>& planted) {
  size_t touched = 0;
  for (const auto& p : planted) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    touched += !in.is_open() || bytes != kLeftoverBytes;
  }
  return touched;
}

}  // namespace tarnwick::testing
