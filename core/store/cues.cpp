/*
 * Lower-cases the text once and reports whether any fixed change phrase occurs anywhere in it as a
 * substring.
 */
#include "core/store/cues.hpp"

#include <array>
#include <string>

#include "core/util/unicode.hpp"

namespace tarnwick::store {

bool has_supersession_cue(std::string_view text) {
  // Phrases must stay lower case, since only the text is lower-cased before matching.
  static constexpr std::array<std::string_view, 10> kPhrases = {
      "no longer", "not anymore", "removed",  "deleted", "cancelled",
      "canceled",  "completed",   "moved on", " over ",  "instead of"};
  const std::string lowered = unicode::to_lower(text);
  for (std::string_view phrase : kPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarnwick::store
