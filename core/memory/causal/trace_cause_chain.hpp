// The hop lines shared by the chain answers. Pure; safe from any thread.
#pragma once

#include <string>

#include "core/store/chains.hpp"

namespace tarnwick::memory {

// Appends one three-line block per hop: cause, relation and effect, edge confidence.
void append_hop_lines(std::string& out, const store::Chain& chain);

}  // namespace tarnwick::memory
