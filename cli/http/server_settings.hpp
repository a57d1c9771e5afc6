// The listener's limits that an operator may set, read from the settings once at start. Pure;
// safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/http/server.hpp"

namespace tarnwick::cli::http {

using SettingLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The default limits with, from `setting` (config::setting in the server):
// TARNWICK_HTTP_MAX_CONNECTIONS, the connections served in full (512; 0 is no usable cap), and
// TARNWICK_HTTP_MIN_BODY_RATE, the bytes per second a request body must keep up after its
// grace (4096; 0 leaves the body timeout alone). Each is trimmed, an unsigned decimal with an
// optional "+"; an unset or unusable value keeps the default.
ServerLimits server_limits(const SettingLookup& setting);

}  // namespace tarnwick::cli::http
