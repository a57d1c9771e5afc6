// The settings commands: setconfig, getconfig and config-path, over the config file that the
// settings lookup reads. Run on the calling thread; concurrent writers in one process are
// serialised, across processes the last rename wins.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.hpp"

namespace tarnwick::cli {

// The keys these commands manage, in the order getconfig lists them.
inline constexpr std::array<std::string_view, 9> kConfigKeys = {
    "TARNWICK_EMBED_API",  "TARNWICK_EMBED_KEY",         "TARNWICK_EMBED_MODEL",
    "TARNWICK_LLM_API",    "TARNWICK_LLM_KEY",           "TARNWICK_LLM_MODEL",
    "TARNWICK_HTTP_TIMEOUT_SECS", "TARNWICK_HTTP_AUTH_TOKEN", "TARNWICK_TOKENS_FILE"};

// `pairs` are the arguments after "setconfig". Exit code 0 (written), 1 (refused key or failed
// write) or 2 (no pair, or an argument that is no KEY=VALUE pair).
int setconfig(const std::vector<std::string>& pairs, std::ostream& out, std::ostream& err);

// Sets (non-empty value) or removes (empty value) each key in order and rewrites the config file
// with mode 0600 through a temporary file and a rename; other members of the file are kept. A
// config path that is a symbolic link keeps its link: the file it leads to is rewritten, through
// a temporary file in that file's folder. A file that exists but cannot be read or is no JSON
// object is left alone and fails the call; an unknown key or a value that is not UTF-8 ("<KEY>
// value is not valid UTF-8") is refused before anything is written. Afterwards the settings cache
// holds the written values.
[[nodiscard]] Status write_config(const std::vector<std::pair<std::string, std::string>>& pairs);

// Lists the effective value of every managed key; secrets are masked. Exit code 0.
int getconfig(std::ostream& out);

// The config-path command. Exit code 0.
int config_path(std::ostream& out);

// How getconfig shows a value: keys ending in "_KEY" or "_TOKEN" show at most their first four
// characters, and nothing of a value shorter than 12 characters.
std::string display_value(std::string_view key, std::string_view value);

}  // namespace tarnwick::cli
