/*
 * Builds the listener's limits from operator settings. Each key goes through the lookup and is
 * parsed as an unsigned decimal, and it replaces the default only when it parses.
 */
#include "cli/http/server_settings.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "cli/lib.hpp"

namespace tarnwick::cli::http {
namespace {

std::optional<uint64_t> unsigned_setting(const SettingLookup& setting, std::string_view key) {
  const auto value = setting(key);
  if (!value) return std::nullopt;
  std::string_view v = trim_ascii(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Rejects an empty value, any sign but one leading '+', and trailing text: " +12 " gives 12,
  // while "12k" and "-1" give nothing.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

ServerLimits server_limits(const SettingLookup& setting) {
  ServerLimits limits;
  // Zero is skipped here, so asking for 0 keeps the default cap.
  if (auto n = unsigned_setting(setting, "TARNWICK_HTTP_MAX_CONNECTIONS"); n && *n > 0) {
    limits.max_connections = static_cast<size_t>(*n);
  }
  if (auto n = unsigned_setting(setting, "TARNWICK_HTTP_MIN_BODY_RATE")) {
    limits.min_body_rate = *n;
  }
  return limits;
}

}  // namespace tarnwick::cli::http
