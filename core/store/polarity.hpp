// The keyword classifier of outcome polarity (English and Chinese cue words). Pure; safe from any
// thread.
#pragma once

#include <string_view>

namespace tarnwick::store {

enum class Polarity { kPositive, kNegative, kMixed, kNeutral };

// "positive", "negative", "mixed" or "neutral".
std::string_view polarity_text(Polarity p);

// Negative, positive or neutral (never mixed). Positive cues win over negative ones; English
// positive cues are whole words, negative cues are substrings.
Polarity infer_outcome_polarity(std::string_view text);

}  // namespace tarnwick::store
