/*
 * Parses the drift command's flags into a DriftConfig and an optional store path in one pass, then
 * opens the store, computes the report and writes it to `out` as JSON or text. The first missing
 * value, bad number, out-of-range day count or unknown flag stops the command with an
 * invalid-argument error that ends with the usage text, and this happens before any store is
 * opened.
 */
#include "cli/commands/drift/drift.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/drift/render.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/drift/report.hpp"

namespace tarnwick::cli::commands::drift {
namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick drift [--db <PATH>] [--json] [--days N]\n"
    "                     [--polarity-shift F] [--confidence-shift F]\n"
    "                     [--volume-ratio F] [--feedback-share F]";

// Longer windows would only allocate more empty buckets per tag.
constexpr uint32_t kMaxDays = 3650;

Error usage_error(std::string_view message) {
  return Error(ErrorCode::kInvalidArgument, fmt::format("{}\n{}", message, kUsage));
}

}  // namespace

CommandResult drift(const Args& args, std::ostream& out, std::ostream& /*err*/) {
  tarnwick::drift::DriftConfig config;
  std::optional<std::string> db;
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    // Returns false when `a` is not `flag`, so the caller tries the next float option. On a match
    // it consumes the following argument, moving the outer `i` past the value, and a missing or
    // unparsable value becomes a usage error.
    auto float_option = [&](double& field, std::string_view flag) -> Result<bool> {
      if (a != flag) return false;
      std::optional<double> v;
      if (has_value) v = options::parse_f64(args[++i]);
      if (!v) return usage_error(fmt::format("{} requires a float", flag));
      field = *v;
      return true;
    };
    if (a == "--db") {
      if (!has_value) return usage_error("--db requires a path");
      db = args[++i];
      continue;
    }
    if (a == "--json") {
      json = true;
      continue;
    }
    if (a == "--days") {
      std::optional<uint32_t> days;
      if (has_value) days = options::parse_u32(args[++i]);
      if (!days) return usage_error("--days requires an integer");
      // Days must lie in 1..kMaxDays: `--days 0` and `--days 3651` fail, while `--days 3650` is
      // accepted.
      if (*days == 0 || *days > kMaxDays) {
        return usage_error(fmt::format("--days must be between 1 and {}", kMaxDays));
      }
      config.window_days = *days;
      continue;
    }
    bool matched = false;
    // Each pair binds a DriftConfig field to its flag. The first hit stops the scan, and a parse
    // error from float_option returns at once.
    for (auto [field, flag] : {std::pair<double*, std::string_view>{&config.polarity_shift,
                                                                      "--polarity-shift"},
                               {&config.confidence_shift, "--confidence-shift"},
                               {&config.volume_ratio, "--volume-ratio"},
                               {&config.feedback_share, "--feedback-share"}}) {
      TW_ASSIGN_OR_RETURN(bool hit, float_option(*field, flag));
      if (hit) {
        matched = true;
        break;
      }
    }
    if (!matched) return usage_error(fmt::format("unknown flag: {}", a));
  }
  const std::string path = db.value_or(cli::db_path());
  TW_ASSIGN_OR_RETURN(auto store, cli::open_store(path));
  const auto report = tarnwick::drift::compute_report(store, config);
  if (json) {
    out << render_json(report) << '\n';
  } else {
    out << render_text(report);
  }
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::drift
