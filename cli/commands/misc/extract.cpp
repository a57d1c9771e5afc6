/*
 * Runs one agent session through the configured chat model and stores what it extracts. The
 * session is parsed by the parser for its agent kind. Assistant messages at least
 * kMinAssistantTextBytes long go in batches of fifteen, as alternating turns, to
 * distill::extract_items. Each returned item goes through record_item into the store as a causal
 * edge or a fact. Counters tally only the writes the store accepted, and the summary ends with the
 * store's total edge count.
 */
#include "cli/commands/misc/extract.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "cli/commands/misc/session_args.hpp"
#include "cli/lib.hpp"
#include "core/distill/extract_items.hpp"
#include "core/llm/resolve.hpp"
#include "core/net/http_client.hpp"
#include "core/session/parser.hpp"
#include "core/store/decisions.hpp"
#include "core/store/edges.hpp"
#include "core/store/facts.hpp"
#include "core/store/utils.hpp"
#include "core/util/clock.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli::commands::misc {
namespace {

constexpr size_t kBatchMessages = 15;

constexpr std::string_view kUsage =
    "Usage: tarnwick extract <session-dir|session-file> [--agent grok|claude|kimi|codex]\n"
    "  Extracts causal memories from agent reasoning text using LLM distill.\n"
    "\n"
    "  grok:   session-dir = ~/.grok/sessions/<workspace>/<session-id>/\n"
    "  claude: session-file = ~/.claude/projects/<project>/<session>.jsonl\n"
    "  kimi:   session-file = ~/.openclaw/agents/*/sessions/*.jsonl\n"
    "  codex:  session-file = ~/.codex/sessions/**/*.jsonl\n";

// These are per-run tallies; batches counts every attempted batch, including ones whose request
// failed or yielded nothing.
struct Counters {
  uint32_t batches = 0;
  uint64_t facts = 0;   // facts, preferences and lessons
  uint64_t causal = 0;  // decision -> outcome edges
  uint64_t events = 0;  // dated episodes
};

// Sets the confidence stored with a causal edge by its relation: prevented 0.8, enabled 0.6,
// co-occurrence 0.5; caused, and any value not listed, gets 0.7.
double relation_confidence(distill::CausalRelation r) {
  switch (r) {
    case distill::CausalRelation::kEnabled: return 0.6;
    case distill::CausalRelation::kPrevented: return 0.8;
    case distill::CausalRelation::kCoOccurrence: return 0.5;
    case distill::CausalRelation::kCaused: break;
  }
  return 0.7;
}

// Writes one item; prints its label on `out` and, when the store refuses it, a warning on `err`.
// Only accepted writes are counted.
void record_item(const store::CausalStore& db, const distill::RawItem& item, Counters& counters,
                 std::ostream& out, std::ostream& err) {
  std::string label;
  Status written;
  // Both branches point counter at a tally before it is used, so the increment below never
  // dereferences null.
  uint64_t* counter = nullptr;
  if (item.kind == distill::ItemKind::kCausal) {
    const distill::CausalRelation relation =
        item.causal_relation.value_or(distill::CausalRelation::kCaused);
    const std::string_view relation_text = extractor::causal_relation_text(relation);
    label = fmt::format("causal({})", relation_text);
    // The item text is the outcome; a missing decision is stored as the literal text decision.
    auto edge = store::record_decision_full(
        db, item.decision.value_or("decision"), item.text, relation_text,
        relation_confidence(relation), "reasoning", "llm_inferred", clock::now_unix(),
        std::nullopt, std::nullopt, std::nullopt);
    if (!edge.ok()) written = edge.error();
    counter = &counters.causal;
  } else {
    std::string_view key;
    switch (item.kind) {
      case distill::ItemKind::kPreference:
        key = "preference", label = "pref", counter = &counters.facts;
        break;
      case distill::ItemKind::kLesson:
        key = "lesson", label = "lesson", counter = &counters.facts;
        break;
      case distill::ItemKind::kEvent:
        key = "event", label = "event", counter = &counters.events;
        break;
      // Plain facts and any kind not named above are stored under the key fact.
      default:
        key = "fact", label = "fact", counter = &counters.facts;
        break;
    }
    // Every non-causal item is written with confidence 0.8.
    auto fact = store::record_fact(db, key, item.text, 0.8, "user", "reasoning");
    if (!fact.ok()) written = fact.error();
  }
  out << fmt::format(" [{}]", label);
  if (written.ok()) {
    ++*counter;
  } else {
    // out is flushed first so that item labels already printed appear before the warning when both
    // streams share one terminal.
    out.flush();
    err << fmt::format("\xE2\x9A\xA0\xEF\xB8\x8F store write failed ({}): {}\n", label,
                       terminal_text::visible(written.error().to_string()));
    err.flush();
  }
}

}  // namespace

CommandResult extract(const Args& args, std::ostream& out, std::ostream& err) {
  const SessionArgs session_args = parse_session_args(args, err);
  // An empty path stops the command with the usage text and exit code 1 before any store is
  // opened.
  if (session_args.path.empty()) {
    err << kUsage;
    err.flush();
    return 1;
  }
  const std::string path = db_path();
  // The database folder is prepared before the store is opened.
  TW_TRY(prepare_db_dir(path));
  TW_ASSIGN_OR_RETURN(store::CausalStore db, open_store(path));
  TW_ASSIGN_OR_RETURN(session::ParsedSession parsed,
                      session::parser_for(session_args.kind).parse(session_source(session_args)));
  warn_skipped_lines(session_args, parsed.skipped_lines, err);
  warn_foreign_format(session_args.path, session_args.kind, parsed, err);
  out << fmt::format("Extracting memories from: {} (agent={})\n", session_args.path,
                     agent_kind_name(session_args.kind));
  out << fmt::format("  {} assistant messages, {} tool calls\n", parsed.assistant_messages.size(),
                     parsed.tool_calls.size());
  // Items are dated with today's date, not with a date taken from the session.
  const std::string session_date = store::format_ymd(clock::now_unix());

  const std::optional<llm::LlmConfig> config = llm::resolve_llm_config();
  if (!config) {
    out.flush();
    err << "No LLM configured. Set DEEPSEEK_API_KEY or TARNWICK_LLM_API + TARNWICK_LLM_KEY\n";
    err.flush();
    return 1;
  }
  // The endpoint may carry credentials in its user part or query; neither is printed.
  out << fmt::format("LLM: {} @ {}\n", config->model, net::redact_url(config->api));

  std::vector<const std::string*> messages;
  for (const std::string& m : parsed.assistant_messages) {
    // Shorter messages are dropped before batching, so batch boundaries count only the kept
    // messages.
    if (m.size() >= session::kMinAssistantTextBytes) messages.push_back(&m);
  }
  out << fmt::format("  {} non-trivial messages to distill\n", messages.size());
  out.flush();

  Counters counters;
  // Example: 32 kept messages give batches [0,15), [15,30) and [30,32), numbered 1 to 3.
  for (size_t start = 0; start < messages.size(); start += kBatchMessages) {
    const size_t end = std::min(messages.size(), start + kBatchMessages);
    std::vector<distill::Turn> turns;
    turns.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      // Speakers alternate by position within the batch, as the extractor expects a dialogue.
      turns.emplace_back((i - start) % 2 == 0 ? "assistant" : "user", *messages[i]);
    }
    const uint32_t batch = ++counters.batches;
    auto items = distill::extract_items(*config, session_date, turns, {});
    if (!items.ok()) {
      out.flush();
      err << fmt::format("  batch {} distill failed: {}\n", batch,
                         terminal_text::visible(items.error().to_string()));
      err.flush();
      // A failed request is reported and skipped, and the run goes on with the next batch.
      continue;
    }
    if (items->empty()) {
      out << fmt::format("  batch {}: nothing worth remembering\n", batch);
      out.flush();
      continue;
    }
    out << fmt::format("  batch {}: {} items:", batch, items->size());
    for (const distill::RawItem& item : *items) record_item(db, item, counters, out, err);
    out << "\n";
    out.flush();
  }

  out << "\n=== Extraction complete ===\n";
  out << fmt::format("  Batches distilled:     {}\n", counters.batches);
  out << fmt::format("  Facts/preferences:     {}\n", counters.facts);
  out << fmt::format("  Rudada edges:          {}\n", counters.causal);
  out << fmt::format("  Other episodes:        {}\n", counters.events);
  // Only accepted writes are counted, so refused items are missing from the total.
  out << fmt::format("  Total memories:        {}\n",
                     counters.facts + counters.causal + counters.events);
  out.flush();
  // A failure to count edges is returned as the error after the summary has already been printed.
  TW_ASSIGN_OR_RETURN(const int64_t edges, store::count_edges(db));
  out << fmt::format("\nTotal causal edges in DB: {}\n", edges);
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::commands::misc
