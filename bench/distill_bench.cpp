// Distillation against the scripted model server (tests/support/fake_openai.py):
//  1. eager `distill` of a folder of session files (20 turns each; 8 items a reply, two of them
//     facts that supersede the previous session's facts; fact embeddings on): wall time and
//     this process's CPU time per session;
//  2. the recurrence test against 10,000 reference sessions of 768 dimensions: the first test
//     (which reads the references) and the p50/p99 of the following ones;
//  3. a batch drain of 100 pending sessions (each recurring) against the same references: wall
//     time and this process's peak RSS.
//
//   distill_bench [sessions] [references]      defaults: 200 10000
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/distill/distill.hpp"
#include "cli/commands/distill/run_mode.hpp"
#include "cli/lib.hpp"
#include "core/distill/recurrence.hpp"
#include "core/store/transaction.hpp"
#include "core/store/vectors.hpp"
#include "core/util/clock.hpp"
#include "tests/support/fake_openai.hpp"

using namespace tarnwick;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Length of every embedding here: reference vectors, pending vectors and the default embedding
// reply.
constexpr size_t kDims = 768;
constexpr size_t kTurns = 20;

// User plus system CPU time of the whole process in seconds, so work on any of its threads counts.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Peak resident set size. Dividing by 1024 gives megabytes where ru_maxrss counts kilobytes, as on
// Linux.
long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// One scripted chat reply as a JSON string with eight items: two facts, two preferences, two
// lessons, an event and a causal pair. For i = 5 the first fact "service5 listens on port 8005"
// supersedes "service4 listens on port 8004". For i = 0, prev is also 0, so the fact names its own
// text.
std::string reply_items(size_t i) {
  json items = json::array();
  const auto prev = i == 0 ? 0 : i - 1;
  items.push_back({{"kind", "fact"},
                   {"text", fmt::format("service{} listens on port {}", i, 8000 + i)},
                   {"supersedes", fmt::format("service{} listens on port {}", prev, 8000 + prev)}});
  items.push_back({{"kind", "fact"},
                   {"text", fmt::format("cluster{} runs release {}", i % 7, i)},
                   {"supersedes", fmt::format("cluster{} runs release {}", i % 7, prev)}});
  items.push_back({{"kind", "preference"}, {"text", fmt::format("prefers tool{} for builds", i)}});
  items.push_back({{"kind", "preference"}, {"text", fmt::format("likes format{} logs", i)}});
  items.push_back({{"kind", "lesson"}, {"text", fmt::format("pin dependency{} before release", i)}});
  items.push_back({{"kind", "lesson"}, {"text", fmt::format("retry job{} with backoff", i)}});
  items.push_back({{"kind", "event"}, {"text", fmt::format("migrated store{} to the new disk", i)}});
  items.push_back({{"kind", "causal"},
                   {"decision", fmt::format("raised cache{} size", i)},
                   {"text", fmt::format("latency{} dropped", i)},
                   {"causal_relation", "caused"}});
  return items.dump();
}

// A session file with a fixed date and kTurns turns. Each turn is a two-element [speaker, text]
// array, with user on even turns and assistant on odd ones. The random number keeps the texts
// within a session from repeating.
json session_json(size_t i, std::mt19937_64& rng) {
  json turns = json::array();
  for (size_t t = 0; t < kTurns; ++t) {
    turns.push_back(json::array(
        {t % 2 ? "assistant" : "user",
         fmt::format("turn {} of session {}: we talked about service{} and deploy {} at length "
                     "with several details",
                     t, i, i, rng() % 1000)}));
  }
  return {{"date", "2024-05-01"}, {"turns", turns}};
}

// Gaussian components divided by their norm give a random direction on the unit sphere, with the
// norm summed in double. In 768 dimensions two such vectors have a cosine close to 0.
std::vector<float> random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(kDims);
  double norm = 0;
  for (float& x : v) {
    x = n(rng);
    norm += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

void eager_bench(testing_support::FakeOpenAi& server, const fs::path& root, size_t sessions) {
  const fs::path folder = root / "eager";
  fs::create_directories(folder);
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < sessions; ++i) {
    // Zero-padded names sort in session order. Each file gets one queued chat reply, queued in the
    // same order.
    std::ofstream(folder / fmt::format("s{:04}.json", i)) << session_json(i, rng).dump();
    server.script({{"path", "/chat/completions"}, {"content", reply_items(i)}});
  }
  std::vector<float> unit = random_unit(rng);
  // Every embedding request gets the same unit vector.
  server.set_default("/embeddings", {{"embedding", unit}});
  // TARNWICK_DB points distill at its own store under the temp root.
  setenv("TARNWICK_DB", (root / "eager.db").c_str(), 1);

  std::ostringstream out, err;
  // The CPU figure is this process's alone, read around the same call as the wall time.
  const double cpu0 = cpu_seconds();
  clock::Timer timer;
  auto rc = cli::commands::distill::distill({folder.string()}, out, err);
  const double wall = timer.elapsed_ms() / 1000.0;
  const double cpu = cpu_seconds() - cpu0;
  const std::string text = out.str();
  // Prints the output from its "Sessions:" summary onward.
  const std::string summary = text.substr(text.find("Sessions:"));
  fmt::print("eager distill: {} sessions of {} turns in {:.2f} s wall ({:.1f} ms/session); "
             "our CPU {:.2f} s ({:.1f} ms/session); exit {}; errors: {}\n  {}",
             sessions, kTurns, wall, wall * 1000 / static_cast<double>(sessions), cpu,
             cpu * 1000 / static_cast<double>(sessions), rc.ok() ? *rc : -1,
             err.str().empty() ? "none" : err.str(), summary);
}

// 10,000 distilled reference sessions (one turn each, with a vector) and 100 pending sessions of
// 20 turns whose vectors lie close to one reference each.
std::vector<std::vector<float>> build_recurrence_store(const std::string& path,
                                                       size_t references) {
  // All rows go in through one immediate transaction. The results of the individual inserts are
  // not checked.
  std::mt19937_64 rng(11);
  std::vector<std::vector<float>> refs;
  auto opened = store::open_file(path);
  if (!opened.ok()) return refs;
  auto conn = store::checkout_connection(*opened);
  auto tx = store::Transaction::begin_immediate(**conn);
  // One insert serves references and pending turns alike. References get distilled_at set, while
  // pending turns get NULL.
  auto insert = (*conn)->prepare_uncached(
      "INSERT INTO session_logs (id, session_id, turn_index, speaker, text, event_time, "
      "embedding, distilled_at) VALUES (?1, ?2, ?3, 'user', ?4, ?5, ?6, ?7)");
  for (size_t i = 0; i < references; ++i) {
    refs.push_back(random_unit(rng));
    const auto blob = store::encode_vector(refs.back());
    // Reference ids start at 1000000 so they never collide with pending ids 1 to 100. Row ids take
    // the form "<session>:<turn>".
    const auto id = static_cast<int64_t>(1000000 + i);
    insert->bind(1, fmt::format("{}:0", id)).bind(2, id).bind(3, int64_t{0});
    insert->bind(4, fmt::format("reference talk {}", i)).bind(5, int64_t{1600000000});
    insert->bind_blob(6, blob.data(), blob.size()).bind(7, int64_t{1600000000});
    (void)insert->run();
    insert->reset();
  }
  std::normal_distribution<float> noise(0, 0.01f);
  for (size_t p = 0; p < 100; ++p) {
    // Pending session p copies reference (p * 97) mod count, so p = 1 copies reference 97. It then
    // adds noise with deviation 0.01 per component: squared norm about 768 × 0.0001 ≈ 0.077, which
    // gives a cosine of about 0.96 with its reference.
    std::vector<float> v = refs[(p * 97) % refs.size()];
    for (float& x : v) x += noise(rng);
    const auto blob = store::encode_vector(v);
    const auto id = static_cast<int64_t>(p + 1);
    for (size_t t = 0; t < kTurns; ++t) {
      insert->bind(1, fmt::format("{}:{}", id, t)).bind(2, id).bind(3, static_cast<int64_t>(t));
      insert->bind(4, fmt::format("pending talk {} turn {}", p, t));
      insert->bind(5, static_cast<int64_t>(1700000000 + p));
      // Only turn 0 carries the session's vector; the other 19 turns store NULL.
      if (t == 0) {
        insert->bind_blob(6, blob.data(), blob.size());
      } else {
        insert->bind_null(6);
      }
      insert->bind_null(7);
      (void)insert->run();
      insert->reset();
    }
  }
  (void)tx->commit();
  return refs;
}

void recurrence_bench(testing_support::FakeOpenAi& server, const fs::path& root,
                      size_t references) {
  // The store is built, then reopened through the CLI's open_store for both the tests and the
  // drain.
  const std::string path = (root / "recurrence.db").string();
  clock::Timer build;
  const auto refs = build_recurrence_store(path, references);
  fmt::print("recurrence store: {} references of {} dims, 100 pending, built in {:.1f} s\n",
             refs.size(), kDims, build.elapsed_ms() / 1000.0);
  auto opened = cli::open_store(path);
  if (!opened.ok()) return;

  // Tests that find no recurrence (a fresh random vector each), so no chat request is made.
  std::mt19937_64 rng(5);
  // The references are loaded inside the first timed test and reused afterwards, so the first
  // sample includes the read and the remaining 100 do not.
  std::optional<distill::RecurrenceReferences> cache;
  std::vector<double> ms;
  double first = 0;
  for (int i = 0; i < 101; ++i) {
    distill::RecurrenceRequest req;
    req.store = *opened;
    req.llm = {server.url(), "k", "m"};
    req.date = "2024-05-01";
    // A session id that none of the stored sessions uses.
    req.session_id = 999999999;
    req.embedding = random_unit(rng);
    clock::Timer t;
    if (!cache) {
      auto loaded = distill::RecurrenceReferences::load(*opened);
      if (!loaded.ok()) return;
      cache = std::move(*loaded);
    }
    req.references = &*cache;
    auto out = distill::distill_if_recurring(req);
    // A failure or an unexpected recurrence is printed, and the loop goes on.
    if (!out.ok() || out->recurred) fmt::print("unexpected recurrence outcome\n");
    if (i == 0) {
      first = t.elapsed_ms();
    } else {
      ms.push_back(t.elapsed_ms());
    }
  }
  // With 100 samples the p50 is index 50 and the p99 is index 99, the slowest.
  std::sort(ms.begin(), ms.end());
  fmt::print("recurrence test against {} references: first (reads them) {:.1f} ms; then p50 "
             "{:.2f} ms, p99 {:.2f} ms\n",
             refs.size(), first, ms[ms.size() / 2], ms[ms.size() * 99 / 100]);

  // Every chat request in the drain gets the same eight-item reply.
  server.set_default("/chat/completions", {{"content", reply_items(424242)}});
  std::ostringstream out, err;
  clock::Timer drain;
  auto rc = cli::commands::distill::run_mode({"--mode", "batch", "--db", path}, out, err);
  const double secs = drain.elapsed_ms() / 1000.0;
  std::string text = out.str();
  // Keeps the output from "distilled (topic" onward; only its first line is printed.
  text = text.substr(text.find("distilled (topic"));
  fmt::print("batch drain of 100 pending sessions: {:.2f} s wall; exit {}; peak RSS {} MB\n  {}",
             secs, rc.ok() ? *rc : -1, peak_rss_mb(), text.substr(0, text.find('\n') + 1));
  if (!err.str().empty()) fmt::print("  stderr: {}\n", err.str());
}

}  // namespace

// std::stoul throws on an argument that is not a number. Both benches share one scripted server,
// reset between them, and one per-process root that is removed at the end.
int main(int argc, char** argv) {
  const size_t sessions = argc > 1 ? std::stoul(argv[1]) : 200;
  const size_t references = argc > 2 ? std::stoul(argv[2]) : 10000;
  testing_support::clear_model_env();
  testing_support::FakeOpenAi server;
  setenv("TARNWICK_LLM_API", server.url().c_str(), 1);
  setenv("TARNWICK_LLM_KEY", "k", 1);
  const fs::path root = fs::temp_directory_path() / fmt::format("tw-distill-bench-{}", getpid());
  fs::create_directories(root);
  eager_bench(server, root, sessions);
  server.reset();
  recurrence_bench(server, root, references);
  fs::remove_all(root);
  return 0;
}
