/*
 * Runs the "--mode" variants of distill. run_mode parses the options, resolves the chat settings
 * and opens the store at --db or the default path, then picks a mode. Recurrence mode walks
 * session files: it logs each session's turns with one embedding on turn 0 and distills the
 * session only when core::distill_if_recurring finds a similar one. Batch mode pages through the
 * sessions still undistilled in session_logs, oldest first. RecurrenceRun carries the store, the
 * settings, the references loaded on first use and the counters across the files of one run.
 * Session numbers come from a hash of the file's absolute path, so one path keeps one number
 * across runs.
 */
#include "cli/commands/distill/run_mode.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <set>
#include <system_error>
#include <utility>

#include "cli/commands/distill/record_and_retire.hpp"
#include "cli/commands/maintenance/session_file.hpp"
#include "cli/commands/options.hpp"
#include "cli/lib.hpp"
#include "core/distill/extract_items.hpp"
#include "core/distill/record.hpp"
#include "core/embed/client.hpp"
#include "core/llm/resolve.hpp"
#include "core/store/sessions.hpp"
#include "core/store/utils.hpp"
#include "core/store/vectors.hpp"
#include "core/util/clock.hpp"
#include "core/util/fnv.hpp"
#include "core/util/terminal_text.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::commands::distill {
namespace {

namespace fs = std::filesystem;
namespace core = ::tarnwick::distill;

constexpr std::string_view kRecurrenceUsage =
    "Usage: tarnwick distill --mode recurrence <session.json|session-dir> [--db PATH] "
    "[--threshold F]";

Error argument_error(std::string message) {
  return Error(ErrorCode::kInvalidArgument, std::move(message));
}

// A 32-bit float in decimal or exponent notation (also "inf" and "nan"), one optional sign.
std::optional<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || (text.front() == '+' && body.front() == '-')) return std::nullopt;
  float value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Trailing characters fail the parse, so "0.5x" is refused.
  if (ptr != body.data() + body.size()) return std::nullopt;
  // On overflow or underflow from_chars gives no usable value, so strtof supplies it: "1e50"
  // becomes infinity.
  if (ec == std::errc::result_out_of_range) {
    const std::string copy(body);
    return std::strtof(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Valid input is copied as it is; otherwise each code point decode_next reads (moving i past it)
// is re-encoded, so the hashed text is always valid UTF-8.
std::string valid_text(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) unicode::append_utf8(out, unicode::decode_next(bytes, i));
  return out;
}

Result<store::CausalStore> open_run_store(const std::string& path) {
  TW_TRY(prepare_db_dir(path));
  return open_store(path);
}

// Turn 0's vector of a logged session; absent when there is no such row or no value.
Result<std::optional<std::vector<float>>> stored_embedding(const store::CausalStore& store,
                                                           int64_t session_id) {
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare("SELECT embedding FROM session_logs "
                                               "WHERE session_id = ?1 AND turn_index = 0"));
  stmt->bind(1, session_id);
  TW_ASSIGN_OR_RETURN(bool row, stmt->step());
  // No row or a NULL column gives an empty optional, not an error; a blob that fails to decode is
  // returned as an error.
  if (!row || stmt->is_null(0)) return std::optional<std::vector<float>>();
  // The blob pointer stays valid only until the statement steps again or is finalized, so it is
  // decoded at once.
  const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt->get(), 0));
  const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt->get(), 0));
  TW_ASSIGN_OR_RETURN(auto vector, store::decode_vector(std::span<const uint8_t>(bytes, size)));
  return std::optional<std::vector<float>>(std::move(vector));
}

// A session id and the earliest event_time of its undistilled rows; the pair is the page cursor.
struct PendingSession {
  int64_t session_id = 0;
  int64_t first_time = 0;
};

// The next pending sessions after `after` (first turn time, then session number).
Result<std::vector<PendingSession>> pending_page(const store::CausalStore& store,
                                                 const std::optional<PendingSession>& after) {
  static constexpr const char* kFirstPage =
      "SELECT session_id, MIN(event_time) FROM session_logs WHERE distilled_at IS NULL "
      "GROUP BY session_id ORDER BY MIN(event_time) ASC, session_id ASC LIMIT ?1";
  // Keyset paging: the row-value comparison keeps only sessions strictly after the last one read,
  // in the same order. After (1000, 7), the next page starts at (1000, 8) or at a later time, with
  // no OFFSET scan.
  static constexpr const char* kNextPage =
      "SELECT session_id, MIN(event_time) FROM session_logs WHERE distilled_at IS NULL "
      "GROUP BY session_id HAVING (MIN(event_time), session_id) > (?2, ?3) "
      "ORDER BY MIN(event_time) ASC, session_id ASC LIMIT ?1";
  TW_ASSIGN_OR_RETURN(auto conn, store::checkout_connection(store));
  TW_ASSIGN_OR_RETURN(auto stmt, conn->prepare(after ? kNextPage : kFirstPage));
  stmt->bind(1, static_cast<int64_t>(kDrainPageSize));
  if (after) stmt->bind(2, after->first_time).bind(3, after->session_id);
  std::vector<PendingSession> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, stmt->step());
    if (!row) return out;
    out.push_back({stmt->int64_at(0), stmt->int64_at(1)});
  }
}

Result<std::vector<fs::path>> session_files(const std::string& path) {
  std::error_code ec;
  // A path that is not a folder is returned as it is, even when it does not exist; an empty folder
  // is an argument error here.
  if (!fs::is_directory(path, ec)) return std::vector<fs::path>{fs::path(path)};
  TW_ASSIGN_OR_RETURN(auto files, maintenance::list_session_files(path));
  if (files.empty()) return argument_error(fmt::format("No .json session files found at {}", path));
  return files;
}

// Only the message texts are joined, one per line, with speakers left out; this is the text that
// gets embedded.
std::string session_text(const std::vector<core::Turn>& turns) {
  std::string text;
  for (size_t i = 0; i < turns.size(); ++i) {
    if (i > 0) text += '\n';
    text += turns[i].second;
  }
  return text;
}

struct RecurrenceRun {
  store::CausalStore store;
  llm::LlmConfig llm;
  float threshold = core::kDefaultRecurrenceThreshold;
  std::optional<embed::EmbedClient> embedder;
  std::optional<core::RecurrenceReferences> references;  // loaded at the first test
  uint64_t distilled = 0;
  uint64_t pending = 0;
};

Status eager_file(RecurrenceRun& run, const fs::path& path,
                  const maintenance::DistillSession& session, std::ostream& out,
                  std::ostream& err) {
  // An extraction failure here ends the whole recurrence run. The counts are dropped, and with no
  // embedder the new facts get no vectors.
  TW_ASSIGN_OR_RETURN(auto items, core::extract_items(run.llm, session.date, session.turns, {}));
  (void)record_and_retire(run.store, items, std::nullopt, err);
  ++run.distilled;
  out << fmt::format("{}: {} item(s) (eager fallback — no embedder)\n", path.string(),
                     items.size());
  return ok_status();
}

Status logged_file(RecurrenceRun& run, const fs::path& path,
                   const maintenance::DistillSession& session, std::ostream& out,
                   std::ostream& err) {
  const int64_t number = session_number(path);
  std::optional<std::vector<float>> embedding;
  // A failed embedding is only warned about; the session is still logged, with no vector on turn
  // 0.
  auto vector = embed::request_embedding(*run.embedder, session_text(session.turns));
  if (vector.ok()) {
    embedding = std::move(*vector);
  } else {
    err << fmt::format("⚠️ embed failed for {}: {}\n", path.string(),
                       terminal_text::visible(vector.error().to_string()));
  }

  // All turns share one event_time: the session date, or the current time when the date does not
  // parse.
  const int64_t event_time = store::parse_ymd(session.date).value_or(clock::now_unix());
  for (size_t i = 0; i < session.turns.size(); ++i) {
    const auto& [speaker, text] = session.turns[i];
    const auto index = static_cast<int64_t>(i);
    // Turn ids join number and index, so session 42, turn 3 is "42:3"; only turn 0 carries the
    // embedding.
    TW_TRY(store::insert_session_turn(run.store, fmt::format("{}:{}", number, index), number,
                                      index, speaker, text, event_time,
                                      i == 0 ? embedding : std::nullopt));
  }

  if (embedding) {
    // The references are loaded from the store once, after this session's turns are written. Later
    // sessions are added to them one at a time and the store is not reloaded; a failed read-back
    // is ignored.
    if (!run.references) {
      TW_ASSIGN_OR_RETURN(run.references, core::RecurrenceReferences::load(run.store));
    } else {
      // What the store holds for turn 0 (an earlier run's vector wins over this one).
      auto stored = stored_embedding(run.store, number);
      if (stored.ok() && *stored) run.references->add(number, std::move(**stored));
    }
  }

  // The reference pointer stays null until some session has been embedded.
  core::RecurrenceRequest request{run.store, run.llm,   session.date,
                                  number,    embedding, run.threshold,
                                  run.references ? &*run.references : nullptr};
  TW_ASSIGN_OR_RETURN(auto outcome, core::distill_if_recurring(request));
  if (!outcome.recurred) {
    ++run.pending;
    out << fmt::format(
        "{}: PENDING (no recurrence) — stays in session_logs for `distill --mode batch`\n",
        path.string());
    return ok_status();
  }
  // Recurring items are recorded with the embedder, so their new facts get vectors.
  const RecordCounts counts = record_and_retire(run.store, outcome.items, run.embedder, err);
  ++run.distilled;
  // An absent match or similarity prints as #0 and 0.00.
  out << fmt::format(
      "{}: DISTILLED (recurred with session #{}, sim {:.2f}) → {} item(s) ({} facts, {} "
      "episodes, {} retired)\n",
      path.string(), outcome.matched_session.value_or(0), outcome.similarity.value_or(0.0f),
      outcome.items.size(), counts.facts, counts.episodes, counts.retired);
  return ok_status();
}

CommandResult recurrence_mode(RecurrenceRun run, const std::string& path, std::ostream& out,
                              std::ostream& err) {
  // The files are listed before the embedder check, so a bad path fails first.
  TW_ASSIGN_OR_RETURN(auto files, session_files(path));
  if (auto config = embed::config_from_env()) {
    run.embedder.emplace(std::move(*config));
  } else {
    err << "⚠️ --mode recurrence needs an embedder for the semantic recurrence check.\n"
           "   Set TARNWICK_EMBED_API, or build with --features local-embed.\n"
           "   Falling back to EAGER distill (every session distilled).\n";
  }
  for (const auto& file : files) {
    auto session = maintenance::read_session_file(file, err);
    if (!session.ok()) {
      err << fmt::format("⚠️ {}: {}\n", file.string(),
                         terminal_text::visible(session.error().to_string()));
      continue;
    }
    if (run.embedder) {
      // A logging or distillation failure ends the run with that error; an unreadable file is only
      // warned about and skipped.
      TW_TRY(logged_file(run, file, *session, out, err));
    } else {
      TW_TRY(eager_file(run, file, *session, out, err));
    }
  }
  out << "\n=== Distill complete (recurrence mode) ===\n"
      << fmt::format("Sessions distilled: {}/{}   pending: {}\n", run.distilled, files.size(),
                     run.pending);
  // Exit 0 even when no file could be read.
  return 0;
}

}  // namespace

std::string local_today() {
  const auto now = static_cast<std::time_t>(clock::now_unix());
  std::tm local{};
  // If localtime_r fails, the date comes from store::format_ymd of the same instant.
  if (localtime_r(&now, &local) == nullptr) return store::format_ymd(clock::now_unix());
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

Result<ModeOptions> parse_mode_args(const Args& args) {
  ModeOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A value-taking flag consumes the next argument whatever it looks like, so "--db --mode" sets
    // db to "--mode".
    const bool takes_value = arg == "--mode" || arg == "--threshold" || arg == "--db";
    if (!takes_value) {
      if (options::looks_like_flag(arg)) return argument_error(fmt::format("unknown flag: {}", arg));
      options.positional.push_back(arg);
      continue;
    }
    if (i + 1 == args.size()) return argument_error(fmt::format("missing value for {}", arg));
    const std::string& value = args[++i];
    if (arg == "--mode") {
      options.mode = value;
    } else if (arg == "--db") {
      options.db = value;
    } else {
      auto threshold = parse_f32(value);
      // The threshold is not range-checked; "nan" and "inf" are accepted.
      if (!threshold) return argument_error("invalid float literal");
      options.threshold = *threshold;
    }
  }
  // The mode is checked only after every argument is read, so a run with no --mode ends here with
  // an empty "got:".
  if (options.mode != "recurrence" && options.mode != "batch") {
    return argument_error(fmt::format(
        "--mode must be recurrence|batch (eager is the default mode), got: {}", options.mode));
  }
  return options;
}

int64_t session_number(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // If the absolute path cannot be formed, the path as given is hashed.
  if (ec) absolute = path;
  const std::string text = valid_text(absolute.lexically_normal().native());
  // The shift clears the top bit, so the cast never goes negative: a hash of all ones becomes
  // 0x7FFFFFFFFFFFFFFF.
  return static_cast<int64_t>(util::fnv1a64(text) >> 1);
}

Result<DrainReport> drain_pending(const store::CausalStore& store, const llm::LlmConfig& llm,
                                  float threshold, std::string_view fallback_date) {
  DrainReport report;
  // The references are loaded once and reused for every session tested in this drain.
  TW_ASSIGN_OR_RETURN(auto references, core::RecurrenceReferences::load(store));
  std::set<int64_t> distilled;
  std::optional<PendingSession> cursor;
  for (;;) {
    TW_ASSIGN_OR_RETURN(auto page, pending_page(store, cursor));
    if (page.empty()) return report;
    for (const PendingSession& pending : page) {
      // The cursor moves before the skip check, so skipped sessions still advance paging and each
      // session is tried at most once per drain.
      cursor = pending;
      const int64_t id = pending.session_id;
      // distilled holds the sessions distilled in this drain, their matches included, so a match
      // that shows up later in the same page is passed over.
      if (distilled.count(id) > 0) continue;
      TW_ASSIGN_OR_RETURN(auto embedding, stored_embedding(store, id));
      const std::string date = core::session_start_date(store, id, fallback_date);
      if (embedding) {
        core::RecurrenceRequest request{store, llm, date, id, std::move(embedding), threshold,
                                        &references};
        TW_ASSIGN_OR_RETURN(auto outcome, core::distill_if_recurring(request));
        if (outcome.recurred) {
          distilled.insert(id);
          if (outcome.matched_session) distilled.insert(*outcome.matched_session);
          report.recurred.push_back(std::move(outcome));
        } else {
          report.still_pending.push_back(id);
        }
      } else {
        // A session with no stored embedding is distilled at once: extracted from its transcript,
        // recorded through core::record_items (with no retirement or vectors here) and marked
        // distilled.
        TW_ASSIGN_OR_RETURN(auto turns, store::session_transcript(store, id));
        TW_ASSIGN_OR_RETURN(auto items, core::extract_items(llm, date, turns, {}));
        TW_TRY(core::record_items(store, items));
        TW_TRY(store::mark_session_distilled(store, id));
        distilled.insert(id);
        report.eager_fallback.push_back(id);
      }
      // Only distilled sessions count toward the limit, and it is checked after each one;
      // still-pending sessions never stop the drain.
      if (report.recurred.size() + report.eager_fallback.size() >= kDrainMaxDistilled) {
        return report;
      }
    }
  }
}

void print_drain_report(const DrainReport& report, std::ostream& out) {
  out << "\n=== Distill batch drain (recurrence) ===\n"
      << fmt::format("distilled (topic recurred):   {}\n", report.recurred.size());
  for (const auto& o : report.recurred) {
    out << fmt::format("  session {} ↔ matched #{} (sim {:.2f}) → {} item(s)\n", o.session_id,
                       o.matched_session.value_or(0), o.similarity.value_or(0.0f),
                       o.items.size());
  }
  out << fmt::format("eager fallback (no embedding): {}\n", report.eager_fallback.size())
      << fmt::format("still pending (no recurrence): {}\n", report.still_pending.size());
}

CommandResult run_mode(const Args& args, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(ModeOptions options, parse_mode_args(args));
  const bool recurrence = options.mode == "recurrence";
  // Recurrence mode needs a path; batch mode reads only the store.
  if (recurrence && options.positional.empty()) return argument_error(std::string(kRecurrenceUsage));
  auto llm = llm::resolve_llm_config();
  if (!llm) {
    err << kNoLlmNotice;
    return 1;
  }
  TW_ASSIGN_OR_RETURN(store::CausalStore store, open_run_store(options.db.value_or(db_path())));
  if (recurrence) {
    RecurrenceRun run;
    run.store = store;
    run.llm = *llm;
    run.threshold = options.threshold;
    return recurrence_mode(std::move(run), options.positional.front(), out, err);
  }
  TW_ASSIGN_OR_RETURN(DrainReport report,
                      drain_pending(store, *llm, options.threshold, local_today()));
  print_drain_report(report, out);
  return 0;
}

}  // namespace tarnwick::cli::commands::distill
