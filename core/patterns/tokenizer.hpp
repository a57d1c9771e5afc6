// The word tokenizer, entity terms and token-set similarity: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tokenizer {

// Splits a text into the tokens every layer of the memory matches on: ASCII words (lower-cased,
// stop words dropped, optionally with their camelCase parts) and runs of other letters and
// digits as single characters or overlapping bigrams.
std::vector<std::string> tokenize(std::string_view text, bool split_camel);

// Capitalised words that look like names of things, lower-cased, in text order.
std::vector<std::string> entity_terms(std::string_view text);

// Jaccard index of the two texts' token sets (split_camel off); 1 when both are empty.
float token_similarity(std::string_view a, std::string_view b);

}  // namespace tarnwick::tokenizer
