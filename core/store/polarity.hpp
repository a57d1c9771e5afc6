// The keyword classifier of outcome polarity (English and Chinese cue words). Pure; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::store {

enum class Polarity { kPositive, kNegative, kMixed, kNeutral };

// "positive", "negative", "mixed" or "neutral".
std::string_view polarity_text(Polarity p);

// Negative, positive or neutral (never mixed). Positive cues win over negative ones; English
// positive cues are whole words, negative cues are substrings.
Polarity infer_outcome_polarity(std::string_view text);

// Whether an edge's outcome counts as negative: its stored polarity when it has one, else the
// one its outcome text implies.
bool counts_as_negative(const std::optional<std::string>& stored, std::string_view outcome);

}  // namespace tarnwick::store
