#include "cli/http/server_settings.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace tarnwick::cli::http {
namespace {

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> unsigned_setting(const SettingLookup& setting, std::string_view key) {
  const auto value = setting(key);
  if (!value) return std::nullopt;
  std::string_view v = trim(*value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

ServerLimits server_limits(const SettingLookup& setting) {
  ServerLimits limits;
  if (auto n = unsigned_setting(setting, "TARNWICK_HTTP_MAX_CONNECTIONS"); n && *n > 0) {
    limits.max_connections = static_cast<size_t>(*n);
  }
  if (auto n = unsigned_setting(setting, "TARNWICK_HTTP_MIN_BODY_RATE")) {
    limits.min_body_rate = *n;
  }
  return limits;
}

}  // namespace tarnwick::cli::http
