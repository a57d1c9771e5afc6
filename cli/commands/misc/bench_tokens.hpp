// The bench-tokens command: what three ways of presenting causal-edge search results would cost an
// agent in tokens, over a file of queries. Runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/commands/command.hpp"
#include "core/store/rows.hpp"

namespace tarnwick::cli::commands::misc {

// `args` follow the command word. The Markdown report goes to `out`.
CommandResult bench_tokens(const Args& args, std::ostream& out, std::ostream& err);

// The next non-blank line of `text` at or after byte `pos`, trimmed; `pos` moves past it. None
// when the text is exhausted.
std::optional<std::string> next_query_line(std::string_view text, size_t& pos);

// Keeps `edge` under its id; a later row of the same id replaces the earlier one.
void insert_hit_by_id(std::unordered_map<int64_t, store::EdgeRow>& hits, const store::EdgeRow& edge);

// Walks fused keys in order from `cursor`, yielding a copy of the row each key names; keys that
// are no decimal id or name no row are passed over. None once `yielded` reaches `k` or the keys
// run out.
std::optional<store::EdgeRow> next_hit_for_id(
    const std::vector<std::pair<std::string, double>>& fused,
    const std::unordered_map<int64_t, store::EdgeRow>& hits, size_t& cursor, size_t& yielded,
    size_t k);

// One token per character in U+3000..U+303F or U+4E00..U+9FFF, plus one per started group of
// four other characters.
uint64_t estimate_tokens(std::string_view text);

}  // namespace tarnwick::cli::commands::misc
