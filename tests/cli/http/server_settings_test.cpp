/*
 * Tests server_limits, which reads two settings through a lookup function and fills a
 * ServerLimits, keeping the default wherever a value is missing or unusable. Here the lookup is a
 * map wrapped in a lambda that returns nullopt for absent keys.
 */
#include "cli/http/server_settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick::cli::http {
namespace {

TEST(ServerLimitsSettings, UnsignedValuesOrTheDefaults) {
  struct Case {
    const char* name;
    // std::less<> makes the map's find() accept the string_view key directly.
    std::map<std::string, std::string, std::less<>> settings;
    size_t max_connections;
    uint64_t min_body_rate;
  };
  const ServerLimits defaults;
  // Values are trimmed and may carry a leading '+'; a negative value, a suffix, an empty string or
  // a lone '+' keeps the default. Zero is kept for the body rate, where it turns the rate check
  // off, but not for the connection cap.
  const Case cases[] = {
      {"unset", {}, defaults.max_connections, defaults.min_body_rate},
      {"both set, blanks and a plus",
       {{"TARNWICK_HTTP_MAX_CONNECTIONS", " +64 "}, {"TARNWICK_HTTP_MIN_BODY_RATE", "1024"}},
       64,
       1024},
      {"a zero rate turns the rate off, a zero cap is unusable",
       {{"TARNWICK_HTTP_MAX_CONNECTIONS", "0"}, {"TARNWICK_HTTP_MIN_BODY_RATE", "0"}},
       defaults.max_connections,
       0},
      {"unusable values",
       {{"TARNWICK_HTTP_MAX_CONNECTIONS", "-5"}, {"TARNWICK_HTTP_MIN_BODY_RATE", "4k"}},
       defaults.max_connections,
       defaults.min_body_rate},
      {"empty and sign alone",
       {{"TARNWICK_HTTP_MAX_CONNECTIONS", ""}, {"TARNWICK_HTTP_MIN_BODY_RATE", "+"}},
       defaults.max_connections,
       defaults.min_body_rate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto limits = server_limits([&](std::string_view key) -> std::optional<std::string> {
      const auto it = c.settings.find(key);
      if (it == c.settings.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(limits.max_connections, c.max_connections);
    EXPECT_EQ(limits.min_body_rate, c.min_body_rate);
  }
}

}  // namespace
}  // namespace tarnwick::cli::http
