// Settings lookup: the environment first, then the JSON config file, whose string members are
// cached per process for the path they were read from. Every function is safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::config {

using Values = std::map<std::string, std::string>;

// The user's home folder: HOME when it is set, valid UTF-8 and not empty, else the password
// database's entry for the current user, else "." (with a one-time warning).
std::filesystem::path home_folder();

// TARNWICK_CONFIG when set, valid UTF-8 and not empty (used as given); else
// home_folder()/.local/share/tarnwick/config.json.
std::filesystem::path config_path();

// A copy of the string members of the config file at config_path(). The file is read once per
// distinct path; a missing or unusable file gives (and caches) an empty map.
Values file_values();

// The environment variable `key` when set, valid UTF-8 and not empty; else the file's value
// under `key` (an empty stored text included); else nothing.
std::optional<std::string> setting(std::string_view key);

// Called by the config writer after it wrote `values` to `path`, so this process sees them at
// once without re-reading the file.
void refresh_cache(const std::filesystem::path& path, Values values);

// The environment variable `name` when it is set and valid UTF-8 (the empty text included).
std::optional<std::string> env_text(const char* name);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace tarnwick::config
