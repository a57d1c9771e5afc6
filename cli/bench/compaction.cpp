/*
 * Measures how well a session's facts survive repeated LLM compaction, compared with looking them
 * up in a causal store. For each k from 1 to --compressions it builds a seeded log of shuffled
 * scenarios mixed with filler lines, and records the same scenarios as decisions in a fresh
 * in-memory store. It then compresses the log k times in a row, asks each scenario's causal and
 * factual question against the result, and counts answers that contain the gold keyword. The store
 * side is scored by searching each scenario's entity string. Per-k recalls are printed as they
 * finish, and a markdown table is written at the end.
 */
#include "cli/bench/compaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/bench/shuffle.hpp"
#include "cli/commands/options.hpp"
#include "core/llm/client.hpp"
#include "core/net/http_client.hpp"
#include "core/retrieval/edge_search.hpp"
#include "core/store/decisions.hpp"
#include "core/store/pool.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/clock.hpp"
#include "core/util/numfmt.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::cli::bench {
namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick bench-compaction [--rounds N] [--compressions K] [--seed S]";

// The gold strings are keywords that an answer must contain, case-insensitively; entity is the
// string searched in the causal store.
struct Scenario {
  std::string_view decision;
  std::string_view outcome;
  std::string_view domain;
  std::string_view entity;
  std::string_view causal_question;
  std::string_view causal_gold;
  std::string_view factual_question;
  std::string_view factual_gold;
};

// Six scenarios, which is why --rounds is capped at six.
constexpr std::array<Scenario, 6> kScenarios = {{
    {"chose Redis 7.2.4 for the session cache",
     "cache stampede during deploy; fixed by adding jittered TTL", "caching", "Redis 7.2.4",
     "Why did the session cache fail during deploy?", "stampede",
     "Which Redis version was used for the session cache?", "7.2.4"},
    {"used a global mutex in tokio 1.38 for shared state",
     "deadlock under concurrent load; fixed by switching to channel ownership", "concurrency",
     "tokio 1.38", "Why did the shared-state design deadlock?", "mutex",
     "Which tokio version was the deadlock observed on?", "1.38"},
    {"enabled gzip level 9 for kafka 3.7.0 producer batches",
     "CPU saturated at 95% and throughput collapsed; fixed by dropping to level 5", "streaming",
     "kafka 3.7.0", "Why did producer throughput collapse?", "gzip",
     "Which kafka version was the producer running?", "3.7.0"},
    {"set HDFS block size to 16MB on hadoop 3.3.6",
     "NameNode heap exhausted by block-map growth; fixed by raising to 128MB", "storage",
     "hadoop 3.3.6", "Why was the NameNode heap exhausted?", "block",
     "Which hadoop version hit the NameNode issue?", "3.3.6"},
    {"ran migrations with flyway 9.22 without a backup",
     "data loss during a failed rollback; fixed by restoring the nightly snapshot", "database",
     "flyway 9.22", "Why was there data loss during the migration?", "backup",
     "Which flyway version ran the migration?", "9.22"},
    {"pinned the build to rust 1.79.0 with lto=fat",
     "CI link time exploded past 20 minutes; fixed by switching to lto=thin", "build",
     "rust 1.79.0", "Why did CI link time explode?", "lto",
     "Which rust version was pinned for the build?", "1.79.0"},
}};

constexpr std::array<std::string_view, 8> kFiller = {
    "agent: scanning the issue tracker for related tickets",
    "agent: reading the deployment runbook section on rollbacks",
    "user: can you also check the dashboards afterward",
    "agent: summarizing the current incident timeline",
    "user: please keep the change minimal",
    "agent: comparing a few candidate approaches first",
    "agent: noting the relevant config file paths for later",
    "user: what does the on-call doc say about this",
};

constexpr std::string_view kCompactionPrompt =
    "You are compressing an agent session log to fit a shrinking context budget.\n"
    "\n"
    "Rules:\n"
    "- Preserve every factual detail you can (decisions, outcomes, versions, numbers, error "
    "messages), in as few words as possible.\n"
    "- Do not add commentary, interpretation, or new facts.\n"
    "- Keep the log's chronological order.\n"
    "- Output ONLY the compressed log.\n";

constexpr std::string_view kAnswerPrompt =
    "You are answering questions about an agent session log. Answer concisely and factually, "
    "using ONLY the provided log. If the log does not contain the answer, say \"not in log\".";

// Defaults give one session per k from 1 to 5, each with all six scenarios.
struct Options {
  uint64_t rounds = 6;
  uint64_t compressions = 5;
  uint64_t seed = 42;
};

// Reads args as flag/value pairs, and a repeated flag overrides the earlier value. For example,
// "--rounds 9" parses to 9 and is then clamped to 6.
Result<Options> parse_options(const Args& args) {
  Options opts;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    uint64_t* number = flag == "--rounds"         ? &opts.rounds
                       : flag == "--compressions" ? &opts.compressions
                       : flag == "--seed"         ? &opts.seed
                                                  : nullptr;
    if (number == nullptr) {
      return Error(ErrorCode::kInvalidArgument, fmt::format("unknown flag: {}\n{}", flag, kUsage));
    }
    // Catches a known flag given last with no value after it.
    if (i + 1 >= args.size()) {
      return Error(ErrorCode::kInvalidArgument, fmt::format("missing value for {}", flag));
    }
    const auto parsed = options::parse_u64(args[i + 1]);
    if (!parsed) return Error(ErrorCode::kInvalidArgument, options::integer_error(args[i + 1]));
    *number = *parsed;
  }
  // No scenario means no question to score: a recall would have no denominator.
  if (opts.rounds == 0) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("--rounds must be at least 1\n{}", kUsage));
  }
  // rounds is later the recall denominator, so it must equal the number of scenarios actually put
  // in the log; without the clamp, 9 rounds would score 6 scenarios out of 9.
  opts.rounds = std::min<uint64_t>(opts.rounds, kScenarios.size());
  return opts;
}

// Case-insensitive substring test: "Used Redis 7.2.4." contains gold "7.2.4", and "mutexes" would
// also match "mutex".
bool contains_gold(std::string_view answer, std::string_view gold) {
  return unicode::to_lower(answer).find(unicode::to_lower(gold)) != std::string::npos;
}

std::string pct(double fraction) { return numfmt::percent(fraction); }

}  // namespace

// Seeding with seed + k gives each k its own session. Each round adds two or three filler lines,
// then one scenario line, and scenarios keeps the scenario indices in log order.
SessionLog build_session_log(uint64_t seed, uint64_t k, uint64_t rounds) {
  SplitMix64 rng(seed + k);
  const std::array<size_t, 6> order = shuffle_six(rng);
  SessionLog log;
  log.text = "session log — synthetic bench scenario\n";
  for (uint64_t r = 0; r < rounds && r < order.size(); ++r) {
    // The low bit of the draw picks two or three fillers.
    const uint64_t fillers = 2 + (rng.next() & 1);
    for (uint64_t f = 0; f < fillers; ++f) {
      log.text += kFiller[rng.next() % kFiller.size()];
      log.text += '\n';
    }
    const Scenario& s = kScenarios[order[r]];
    log.text += fmt::format("agent: decision — {}. outcome — {}.\n", s.decision, s.outcome);
    log.scenarios.push_back(order[r]);
  }
  return log;
}

CommandResult run_compaction(const Args& args, std::ostream& out, std::ostream& err) {
  TW_ASSIGN_OR_RETURN(Options opts, parse_options(args));
  const std::optional<llm::LlmConfig> config = llm::config_from_env();
  // Without an LLM configuration the command exits with code 1 before doing any work.
  if (!config) {
    err << "bench-compaction requires an LLM (it measures LLM compaction).\n"
           "Set TARNWICK_LLM_API + TARNWICK_LLM_KEY and retry.\n";
    err.flush();
    return 1;
  }
  out << fmt::format("LLM: {} @ {}\n", config->model, net::redact_url(config->api));
  out << fmt::format("seed={} rounds={} compressions={}\n\n", opts.seed, opts.rounds,
                     opts.compressions);
  out.flush();

  std::string rows;
  const double n = static_cast<double>(opts.rounds);
  for (uint64_t k = 1; k <= opts.compressions; ++k) {
    SessionLog log = build_session_log(opts.seed, k, opts.rounds);
    // A fresh store per k keeps table hits from earlier sessions out of this k's count.
    TW_ASSIGN_OR_RETURN(store::CausalStore db, store::open_in_memory());
    for (const size_t idx : log.scenarios) {
      const Scenario& s = kScenarios[idx];
      TW_TRY(store::record_decision_full(db, s.decision, s.outcome, "caused", 0.8, s.domain, "rule",
                                         clock::now_unix(), std::nullopt, std::nullopt, std::nullopt));
    }
    std::string text = std::move(log.text);
    // Each pass compresses the previous pass's output, so k=3 means three successive LLM calls on
    // the same text.
    for (uint64_t i = 1; i <= k; ++i) {
      TW_ASSIGN_OR_RETURN(text, llm::complete(*config, kCompactionPrompt, text, 2000, 0.3f));
      out << fmt::format("  [k={}] compaction {}/{} done ({} chars)\n", k, i, k, text.size());
      out.flush();
    }
    uint64_t causal_hits = 0;
    uint64_t factual_hits = 0;
    uint64_t table_hits = 0;
    for (const size_t idx : log.scenarios) {
      const Scenario& s = kScenarios[idx];
      // Every scenario gets two questions, answered at temperature 0 against the compacted log
      // only.
      for (const bool causal_q : {true, false}) {
        const std::string_view question = causal_q ? s.causal_question : s.factual_question;
        TW_ASSIGN_OR_RETURN(
            std::string answer,
            llm::complete(*config, kAnswerPrompt,
                          fmt::format("Session log:\n{}\n\nQuestion: {}", text, question), 200,
                          0.0f));
        if (contains_gold(answer, causal_q ? s.causal_gold : s.factual_gold)) {
          ++(causal_q ? causal_hits : factual_hits);
        }
      }
    }
    for (const size_t idx : log.scenarios) {
      // A table hit needs at least one edge found for the entity; a failed search counts as a
      // miss.
      auto found = retrieval::keyword_edge_search(db, std::nullopt, kScenarios[idx].entity);
      if (found.ok() && !found.value().empty()) ++table_hits;
    }
    // Text recall is counted over 2n questions: with 6 rounds and 9 correct answers it is 9/12 =
    // 75%.
    const double text_recall = static_cast<double>(causal_hits + factual_hits) / (2 * n);
    const double causal_recall = static_cast<double>(causal_hits) / n;
    const double factual_recall = static_cast<double>(factual_hits) / n;
    const double table_recall = static_cast<double>(table_hits) / n;
    out << fmt::format("  [k={}] text={}% causal-Q={}% factual-Q={}% table={}%\n", k,
                       pct(text_recall), pct(causal_recall), pct(factual_recall),
                       pct(table_recall));
    out.flush();
    // The gap is table recall minus text recall in percentage points, so 1.0 and 0.75 give +25.
    rows += fmt::format("| {} | {}% | {}% | {}% | {}% | {}% |\n", k, pct(text_recall),
                        pct(causal_recall), pct(factual_recall), pct(table_recall),
                        numfmt::signed_fixed((table_recall - text_recall) * 100.0, 0));
  }

  const int64_t timestamp = clock::now_unix();
  // The temperature printed in the report is hard-coded to match the 0.3 used by the compaction
  // calls, so changing one means changing the other.
  std::string report = fmt::format(
      "# bench-compaction results\n\n- model: {}\n- temperature: {}\n- seed: {}\n- timestamp: "
      "{}\n- protocol: each k uses an independent seeded session; gold keywords never enter the "
      "compaction context\n- note: the scenario is reproducible; LLM compression/answers are NOT "
      "(model/version dependent)\n\n| compactions k | text recall | causal-Q recall | factual-Q "
      "recall | causal-table recall | gap (table − text) |\n|---|---|---|---|---|---|\n",
      config->model, "0.3", opts.seed, timestamp);
  report += rows;
  out << '\n' << report << '\n';
  out.flush();
  // The same timestamp appears in the report body and the file name.
  const std::string path = fmt::format("bench-results-{}.md", timestamp);
  TW_TRY(util::write_file_atomic(path, {report}));
  out << fmt::format("Report written to {}\n", path);
  out.flush();
  return 0;
}

}  // namespace tarnwick::cli::bench
