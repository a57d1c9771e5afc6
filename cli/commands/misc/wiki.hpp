// The `wiki` command: exports the live causal edges and the facts for people to browse, as a
// note vault (one Markdown note per memory node and per fact, plus a README) or as one
// self-contained HTML page that draws the causal graph. Reads the store only; writes files into
// the output folder. Runs on the calling thread.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/command.hpp"
#include "core/store/rows.hpp"

namespace tarnwick::cli::commands::misc {

// The file name stem of a note: the text's first 60 characters with every run of characters
// other than letters and digits turned into one "-", lower-cased, cut to 50 bytes, then "-" and
// the FNV-1a 64 hash of the whole text in at least 8 hexadecimal digits.
std::string wiki_slug(std::string_view text);

// A text of more than `max_bytes` bytes becomes its longest prefix of at most that many bytes
// ending on a character boundary, followed by "…".
std::string shorten_label(std::string_view text, size_t max_bytes);

// The text as a JSON string literal; a pair of double quotes when it cannot be written (text
// that is not UTF-8).
std::string json_text(std::string_view text);

// A Rust-style debug quoting of an argument, as the refusal messages show it: "\"a\\\"b\"".
std::string debug_quoted(std::string_view text);

// The node record of the page's data: {"id":N,"label":…,"title":…}.
std::string graph_node(size_t index, std::string_view text);

struct WikiOptions {
  std::filesystem::path out = "tarnwick-wiki";
  std::string format = "html";
  std::string db;
};

[[nodiscard]] Result<WikiOptions> parse_wiki_args(const Args& args);

// The whole graph.html for these edges and facts.
std::string render_graph_page(const std::vector<store::EdgeRow>& edges,
                              const std::vector<store::FactRow>& facts);

// Writes the vault into `out`; returns the number of node notes written. Each file appears whole
// or not at all, and an error names the file ("<path>: No space left on device").
[[nodiscard]] Result<size_t> write_vault(const std::filesystem::path& out,
                                         const std::vector<store::EdgeRow>& edges,
                                         const std::vector<store::FactRow>& facts);

CommandResult wiki(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::misc
