/*
 * Runs the default distill: it parses arguments, resolves the chat settings, expands a folder into
 * its session files and opens the store once, then handles the files one at a time. Each file is
 * read, its items are extracted and printed, and, unless this is a dry run, the items are passed
 * to record_and_retire, whose counts are added into Totals. A file that fails to read or extract
 * costs a warning and a failure count, and the loop goes on. Failures of the folder listing and of
 * the store setup end the command through the TW_ macros.
 */
#include "cli/commands/distill/distill.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands/distill/record_and_retire.hpp"
#include "cli/commands/distill/run_mode.hpp"
#include "cli/commands/maintenance/session_file.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/distill/extract_items.hpp"
#include "core/embed/client.hpp"
#include "core/llm/resolve.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli::commands::distill {
namespace {

namespace fs = std::filesystem;
namespace core = ::tarnwick::distill;

constexpr std::string_view kUsage =
    "Usage: tarnwick distill <session.json|session-dir> [--dry-run]\n"
    "  Session file: {\"date\": \"YYYY-MM-DD\", \"turns\": [[speaker, message], ...]}\n"
    "\nRequired env:\n"
    "  TARNWICK_LLM_API   (e.g. https://api.deepseek.com)\n"
    "  TARNWICK_LLM_KEY   (or DEEPSEEK_API_KEY)\n";

// distilled counts files that gave at least one item, dry runs included; failed counts files that
// failed to read or extract; a file with no items counts in neither.
struct Totals {
  uint64_t distilled = 0;
  uint64_t failed = 0;
  RecordCounts counts;
};

}  // namespace

CommandResult distill(const Args& args, std::ostream& out, std::ostream& err) {
  // "--mode" anywhere in the arguments, even as another argument's value, hands the whole run to
  // run_mode before any other check, so none of this function's argument rules apply then.
  if (std::find(args.begin(), args.end(), "--mode") != args.end()) {
    return run_mode(args, out, err);
  }
  const bool dry_run = std::find(args.begin(), args.end(), "--dry-run") != args.end();
  std::vector<std::string> unrecognized;
  std::vector<std::string> positional;
  // Every flag other than --dry-run is unrecognized, and everything that does not look like a flag
  // is positional; for example "a.json b.json --x" ends as unrecognized ["--x", "b.json"] and exit
  // 2.
  for (const auto& arg : args) {
    if (!options::looks_like_flag(arg)) {
      positional.push_back(arg);
    } else if (arg != "--dry-run") {
      unrecognized.push_back(arg);
    }
  }
  if (!unrecognized.empty() || positional.size() >= 2) {
    if (positional.size() >= 2) {
      unrecognized.insert(unrecognized.end(), positional.begin() + 1, positional.end());
    }
    err << fmt::format("Unrecognized argument(s): {}\n", fmt::join(unrecognized, ", "));
    return 2;
  }
  // A missing path shows the usage text with exit 1, not the exit 2 used for unrecognized
  // arguments.
  if (positional.empty()) {
    err << kUsage;
    return 1;
  }
  // The chat settings are checked before the path is looked at, so missing settings fail the run
  // even when the path does not exist.
  const auto llm = llm::resolve_llm_config();
  if (!llm) {
    err << kNoLlmNotice;
    return 1;
  }

  const std::string& path = positional.front();
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be checked counts as a file, and its
  // read failure is reported in the loop below.
  if (fs::is_directory(path, ec)) {
    TW_ASSIGN_OR_RETURN(files, maintenance::list_session_files(path));
  } else {
    files.emplace_back(path);
  }
  // Only a folder can get here, since the file branch always adds one entry.
  if (files.empty()) {
    err << fmt::format("No .json session files found at {}\n", path);
    return 1;
  }

  const std::string db = db_path();
  TW_TRY(prepare_db_dir(db));
  TW_ASSIGN_OR_RETURN(store::CausalStore store, open_store(db));
  std::optional<embed::EmbedClient> embedder;
  // The embedder exists only when config_from_env yields settings; without it, record_and_retire
  // stores facts without vectors.
  if (auto config = embed::config_from_env()) embedder.emplace(std::move(*config));

  Totals totals;
  for (const auto& file : files) {
    auto session = maintenance::read_session_file(file, err);
    if (!session.ok()) {
      err << fmt::format("⚠️ {}: {}\n", file.string(),
                         terminal_text::visible(session.error().to_string()));
      ++totals.failed;
      continue;
    }
    auto items = core::extract_items(*llm, session->date, session->turns, {});
    if (!items.ok()) {
      err << fmt::format("⚠️ distill failed for {}: {}\n", file.string(),
                         terminal_text::visible(items.error().to_string()));
      ++totals.failed;
      continue;
    }
    // An empty extraction is neither distilled nor failed, so it never adds to the exit-1 count.
    if (items->empty()) {
      out << fmt::format("{}: nothing worth remembering\n", file.string());
      continue;
    }
    ++totals.distilled;
    out << fmt::format("{}: {} item(s){}\n", file.string(), items->size(),
                       dry_run ? " (dry run)" : "");
    for (const auto& item : *items) {
      out << fmt::format("  [{}] {}\n", core::item_kind_label(item.kind),
                         terminal_text::visible(item.text));
    }
    // A dry run prints the items and counts the session as distilled, but writes nothing to the
    // store.
    if (dry_run) continue;
    const RecordCounts c = record_and_retire(store, *items, embedder, err);
    totals.counts.facts += c.facts;
    totals.counts.retired += c.retired;
    totals.counts.episodes += c.episodes;
  }

  out << "\n=== Distill complete ===\n"
      << fmt::format("Sessions: {}/{} distilled\n", totals.distilled, files.size())
      << fmt::format("Facts recorded: {} (outdated retired: {})\n", totals.counts.facts,
                     totals.counts.retired)
      << fmt::format("Episodes recorded: {}\n", totals.counts.episodes);
  // Exit 1 only when every file failed; for example, 3 files with 2 failed and 1 empty give 0.
  return totals.failed == files.size() ? 1 : 0;
}

}  // namespace tarnwick::cli::commands::distill
