// Whether a text announces that something changed or ended. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace tarnwick::store {

// True when the fully lower-cased text contains a change phrase such as "no longer",
// "instead of" or " over " (with a blank on each side).
bool has_supersession_cue(std::string_view text);

}  // namespace tarnwick::store
