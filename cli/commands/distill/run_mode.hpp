// `distill --mode recurrence|batch`: sessions are logged turn by turn with one embedding and
// distilled only when their topic comes back; the batch mode drains the pending ones later. Runs
// on the calling thread, one session at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/command.hpp"
#include "core/distill/recurrence.hpp"
#include "core/llm/client.hpp"
#include "core/store/pool.hpp"

namespace tarnwick::cli::commands::distill {

inline constexpr std::string_view kNoLlmNotice =
    "No LLM configured. Set TARNWICK_LLM_API + TARNWICK_LLM_KEY (or DEEPSEEK_API_KEY)\n";

// Today's date in the local time zone, "%Y-%m-%d".
std::string local_today();

struct ModeOptions {
  std::string mode;
  float threshold = ::tarnwick::distill::kDefaultRecurrenceThreshold;
  std::optional<std::string> db;
  std::vector<std::string> positional;
};

// "--mode", "--threshold" and "--db" each take the next argument (the last one given wins); any
// other flag is "unknown flag: {}". Errors also: "missing value for {}", "invalid float literal",
// and, once all are read, a mode other than recurrence or batch.
[[nodiscard]] Result<ModeOptions> parse_mode_args(const Args& args);

// The session number of a session file: FNV-1a 64 of its absolute, lexically normal path (invalid
// UTF-8 replaced), shifted right by one so that it is never negative.
int64_t session_number(const std::filesystem::path& path);

struct DrainReport {
  std::vector<::tarnwick::distill::RecurrenceOutcome> recurred;  // in drain order
  std::vector<int64_t> eager_fallback;  // pending sessions without an embedding, distilled
  std::vector<int64_t> still_pending;   // tested, no recurrence
};

// Pending sessions per drain.
inline constexpr size_t kDrainPageSize = 100;
inline constexpr size_t kDrainMaxDistilled = 100;

// Tries every pending session once, oldest first by first turn (ties by session number), in
// pages each keyed after the last session read; stops once kDrainMaxDistilled were distilled. A
// session distilled earlier in the same drain (as another one's match) is passed over. The
// first failure ends the drain and is returned.
[[nodiscard]] Result<DrainReport> drain_pending(const store::CausalStore& store,
                                                const llm::LlmConfig& llm, float threshold,
                                                std::string_view fallback_date);

void print_drain_report(const DrainReport& report, std::ostream& out);

// The whole "--mode" run. Returns 1 itself (after a notice on `err`) without chat settings;
// argument, store, extraction and recurrence failures are returned as errors.
CommandResult run_mode(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tarnwick::cli::commands::distill
