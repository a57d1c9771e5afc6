// Session ingestion figures: transcript parsing speed per format beside a plain read and a
// per-line nlohmann parse, peak memory while parsing a large transcript, the rule-based
// extractor with and without store writes, and the extract command against the scripted chat
// server. Files go under build/ingest-bench/.
//
//   ingest_bench [parse_mb] [rss_mb] [section]   defaults: 100 200, every section
//   sections: rss, parse, rules, extract
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/misc/extract.hpp"
#include "core/extractor/extract_edges.hpp"
#include "core/session/line_reader.hpp"
#include "core/session/parser.hpp"
#include "core/store/pool.hpp"
#include "core/store/token_index.hpp"
#include "core/store/transaction.hpp"
#include "core/util/clock.hpp"
#include "tests/support/fake_openai.hpp"

using namespace tarnwick;
using nlohmann::json;

namespace {

// A relative path, so files land under the working folder.
const std::filesystem::path kDir = "build/ingest-bench";

const std::vector<std::string> kWords = {
    "cache", "deploy", "retry", "index", "queue", "shard", "replica", "config", "timeout", "worker",
    "the", "a", "we", "should", "because", "then", "function", "returns", "error", "value"};

// Appends whole words until the length reaches `bytes`, so the result can exceed it by one word
// and a space. A request for 40 gives 40 to about 48 characters.
std::string prose(std::mt19937_64& rng, size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    if (!s.empty()) s += ' ';
    s += kWords[rng() % kWords.size()];
  }
  return s;
}

// Each field is masked to its printed width, so every output has the same shape. C++ leaves
// argument evaluation order unspecified, so which draw fills which field can vary between
// compilers.
std::string uuid(std::mt19937_64& rng) {
  return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", rng() & 0xffffffff, rng() & 0xffff,
                     rng() & 0xfff, rng() & 0xfff, rng() & 0xffffffffffff);
}

// Realistic lines of each format: the metadata the tools write around every entry, assistant
// prose, tool calls and tool output. `big_ignored` puts most bytes in members the parser skips.
std::string claude_line(std::mt19937_64& rng, size_t i, bool big_ignored) {
  json head = {{"parentUuid", uuid(rng)}, {"isSidechain", false}, {"userType", "external"},
               {"cwd", "/home/dev/project"}, {"sessionId", "9f1c2d3e-session"},
               {"version", "1.0.51"}, {"gitBranch", "main"}, {"uuid", uuid(rng)},
               {"timestamp", "2025-07-01T10:00:00.000Z"}};
  const std::string id = fmt::format("toolu_{:020}", i / 3);
  std::string text;
  switch (i % 3) {
    case 0:
      head["type"] = "assistant";
      // With most bytes in skipped members, the kept prose is shorter too.
      text = prose(rng, big_ignored ? 250 : 400);
      head["message"] = {{"id", "msg_01"}, {"type", "message"}, {"role", "assistant"},
                         {"model", "claude-sonnet"},
                         {"content", json::array({{{"type", "text"}, {"text", text}}})},
                         {"usage", {{"input_tokens", 1200}, {"output_tokens", 300}}}};
      break;
    case 1:
      head["type"] = "assistant";
      head["message"] = {{"role", "assistant"},
                         {"content", json::array({{{"type", "tool_use"}, {"id", id},
                                                   {"name", "Bash"},
                                                   {"input", {{"command", "cargo test --all"},
                                                              {"description", "run"}}}}})}};
      break;
    default: {
      // With big_ignored, the kept tool output shrinks to 60 bytes while 3000 bytes go into
      // toolUseResult stdout, the member the header comment says the parser skips.
      const std::string output = prose(rng, big_ignored ? 60 : 1500);
      head["type"] = "user";
      head["message"] = {{"role", "user"},
                         {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", id},
                                                   {"content", output}}})}};
      head["toolUseResult"] = {{"stdout", prose(rng, big_ignored ? 3000 : 200)},
                               {"stderr", ""}, {"interrupted", false}};
    }
  }
  return head.dump();
}

std::string codex_line(std::mt19937_64& rng, size_t i) {
  json line = {{"timestamp", "2025-07-01T10:00:00.123Z"}, {"type", "response_item"}};
  // Lines cycle in fours; i/4 gives the function_call (i%4 == 1) and its output (i%4 == 2) the
  // same call_id.
  const std::string id = fmt::format("call_{:016}", i / 4);
  switch (i % 4) {
    case 0:
      line["payload"] = {{"type", "message"}, {"role", "assistant"},
                         {"content", json::array({{{"type", "output_text"},
                                                   {"text", prose(rng, 400)}}})}};
      break;
    case 1:
      line["payload"] = {{"type", "function_call"}, {"name", "shell"},
                         {"arguments", "{\"command\":[\"bash\",\"-lc\",\"cargo build\"]}"},
                         {"call_id", id}};
      break;
    case 2:
      line["payload"] = {{"type", "function_call_output"}, {"call_id", id},
                         {"output", "Process exited with code 0\n" + prose(rng, 1500)}};
      break;
    default:
      // The fourth line of each cycle is an event_msg token count rather than a response item.
      line["type"] = "event_msg";
      line["payload"] = {{"type", "token_count"}, {"info", {{"total", 1234}, {"last", 56}}}};
  }
  return line.dump();
}

std::string kimi_line(std::mt19937_64& rng, size_t i) {
  json line = {{"type", "message"}, {"id", uuid(rng)}, {"parentId", uuid(rng)},
               {"timestamp", "2025-07-01T10:00:00.000Z"}};
  switch (i % 3) {
    case 0:
      line["message"] = {{"role", "assistant"},
                         {"content", json::array({{{"type", "text"}, {"text", prose(rng, 400)}},
                                                  {{"type", "toolCall"}, {"id", uuid(rng)},
                                                   {"name", "exec"},
                                                   {"arguments", {{"command", "ls -la"}}}}})},
                         {"usage", {{"input", 100}, {"output", 20}}}};
      break;
    case 1:
      line["message"] = {{"role", "toolResult"}, {"toolName", "exec"},
                         {"content", json::array({{{"type", "text"},
                                                   {"text", prose(rng, 1500)}}})}};
      break;
    default:
      line["message"] = {{"role", "user"}, {"content", prose(rng, 200)}};
  }
  return line.dump();
}

std::string grok_line(std::mt19937_64& rng, size_t i) {
  json line;
  switch (i % 2) {
    // Even lines are assistant turns with call id c{i}; the odd line that follows answers it
    // through c{i-1}.
    case 0:
      line = {{"type", "assistant"}, {"content", prose(rng, 400)},
              {"tool_calls", json::array({{{"id", fmt::format("c{}", i)}, {"name", "write"},
                                           {"arguments", "{\"path\":\"a.txt\"}"}}})}};
      break;
    default:
      line = {{"type", "tool"}, {"tool_call_id", fmt::format("c{}", i - 1)},
              {"content", prose(rng, 1500)}};
  }
  return line.dump();
}

// Writes lines until the file holds `bytes`, one line at a time.
void write_file(const std::filesystem::path& path, size_t bytes,
                const std::function<std::string(std::mt19937_64&, size_t)>& line) {
  // An existing file at least `bytes` long is reused as is. A shorter one is regenerated from seed
  // 42, so the content repeats between runs.
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) >= bytes) return;
  std::mt19937_64 rng(42);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  size_t written = 0;
  // The loop stops once written reaches `bytes`, so the file can overshoot by up to one line.
  for (size_t i = 0; written < bytes; ++i) {
    const std::string l = line(rng, i) + "\n";
    out << l;
    written += l.size();
  }
}

// Decimal megabytes (1e6 bytes), matching the sizes passed to write_file.
double mb(uintmax_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Baseline throughput: the file read in 1 MiB chunks with no parsing.
double plain_read_mbs(const std::filesystem::path& path) {
  const clock::Timer t;
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  ssize_t got;
  while ((got = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(got);
  ::close(fd);
  return mb(total) / (t.elapsed_ms() / 1000);
}

double nlohmann_lines_mbs(const std::filesystem::path& path) {
  const clock::Timer t;
  size_t objects = 0;
  auto r = session::read_lines(path, [&](std::string_view line) {
    // With allow_exceptions false, a malformed line yields a discarded value instead of throwing,
    // and is_object() is then false.
    json v = json::parse(line, nullptr, false);
    objects += v.is_object();
    return true;
  });
  // Returns 0 when reading fails or no line parsed as an object.
  if (!r.ok() || objects == 0) return 0;
  return mb(std::filesystem::file_size(path)) / (t.elapsed_ms() / 1000);
}

// Returns the number after `field` on its /proc/self/status line, in kB, or -1 when no line starts
// with it. strtol skips the spaces after the colon.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
  }
  return -1;
}

// Approximates the content the parse keeps: message text, call fields, and each tool result
// re-serialized.
size_t kept_bytes(const session::ParsedSession& s) {
  size_t n = 0;
  for (const auto& m : s.assistant_messages) n += m.size();
  for (const auto& c : s.tool_calls) n += c.id.size() + c.name.size() + c.arguments.size();
  for (const auto& [id, v] : s.tool_results) n += id.size() + v.dump().size();
  return n;
}

void bench_rss(size_t rss_mb) {
  const auto path = kDir / fmt::format("claude-rss-{}.jsonl", rss_mb);
  write_file(path, rss_mb * 1000000, [](std::mt19937_64& rng, size_t i) {
    return claude_line(rng, i, true);
  });
  // Resets the peak so that it covers the parse alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kb("VmRSS:");
  auto s = session::parser_for(session::AgentKind::Claude).parse({path, true});
  // VmHWM and VmRSS are both in kB; the difference is divided by 1024 for printing.
  const long peak = status_kb("VmHWM:");
  if (!s.ok()) {
    fmt::print("rss parse failed: {}\n", s.error().to_string());
    return;
  }
  fmt::print("peak RSS parsing a {:.0f} MB Claude transcript (kept content {:.1f} MB): {:.1f} MB "
             "above the {:.1f} MB before\n",
             mb(std::filesystem::file_size(path)), mb(kept_bytes(*s)),
             static_cast<double>(peak - before) / 1024, static_cast<double>(before) / 1024);
}

void bench_parse(size_t parse_mb) {
  struct Format {
    const char* name;
    session::AgentKind kind;
    std::function<std::string(std::mt19937_64&, size_t)> line;
  };
  const Format formats[] = {
      {"claude", session::AgentKind::Claude,
       [](std::mt19937_64& rng, size_t i) { return claude_line(rng, i, false); }},
      {"codex", session::AgentKind::Codex, codex_line},
      {"kimi", session::AgentKind::Kimi, kimi_line},
      {"grok", session::AgentKind::Grok, grok_line},
  };
  for (const Format& f : formats) {
    std::filesystem::path file = kDir / fmt::format("{}-{}.jsonl", f.name, parse_mb);
    session::SessionSource src{file, true};
    // Grok lines are written as chat_history.jsonl inside a session folder, and the source then
    // points at that folder instead of the file.
    if (f.kind == session::AgentKind::Grok) {
      std::filesystem::create_directories(kDir / "grok-session");
      file = kDir / "grok-session" / "chat_history.jsonl";
      src = {kDir / "grok-session", false};
    }
    write_file(file, parse_mb * 1000000, f.line);
    const double size = mb(std::filesystem::file_size(file));
    const double read = plain_read_mbs(file);
    double best = 0;
    size_t calls = 0, messages = 0;
    // Keeps the best of three runs by MB/s. A failed parse breaks out and leaves whatever best the
    // earlier runs set.
    for (int run = 0; run < 3; ++run) {
      const clock::Timer t;
      auto s = session::parser_for(f.kind).parse(src);
      const double secs = t.elapsed_ms() / 1000;
      if (!s.ok()) {
        fmt::print("{}: {}\n", f.name, s.error().to_string());
        break;
      }
      // Call and message counts come from the last successful run.
      calls = s->tool_calls.size(), messages = s->assistant_messages.size();
      best = std::max(best, size / secs);
    }
    fmt::print("parse {:6} {:5.0f} MB: {:5.0f} MB/s ({} calls, {} messages); plain read {:5.0f} "
               "MB/s; nlohmann per line {:4.0f} MB/s\n",
               f.name, size, best, calls, messages, read, nlohmann_lines_mbs(file));
  }
}

// Writes one decision/outcome chunk pair and one edge per index, indexing each chunk's text, with
// event_time rising by one per edge. Everything is in one transaction.
bool generate_store(const std::string& path, size_t edges) {
  auto opened = store::open_file(path);
  if (!opened.ok()) return false;
  auto conn = store::checkout_connection(*opened);
  if (!conn.ok()) return false;
  auto tx = store::Transaction::begin_immediate(**conn);
  if (!tx.ok()) return false;
  std::mt19937_64 rng(7);
  auto chunk = (*conn)->prepare_uncached(
      "INSERT INTO chunks (id, text, created_at) VALUES (?1, ?2, 1700000000)");
  auto edge = (*conn)->prepare_uncached(
      "INSERT INTO causal_edges (from_id, to_id, relation, confidence, discovered_by, event_time, "
      "discovered_at, task_tag) VALUES (?1, ?2, 'caused', 0.5, 'rule', ?3, ?3, 'code-edit')");
  if (!chunk.ok() || !edge.ok()) return false;
  for (size_t i = 0; i < edges; ++i) {
    const std::string d = fmt::format("bd{}", i), o = fmt::format("bo{}", i);
    for (const auto& [id, t] : {std::pair{d, fmt::format("Edit(src/file{}.rs)", i)},
                                std::pair{o, prose(rng, 40)}}) {
      chunk->reset();
      chunk->bind(1, id).bind(2, t);
      if (!chunk->run().ok() || !store::index_chunk(**conn, id, t).ok()) return false;
    }
    edge->reset();
    edge->bind(1, d).bind(2, o).bind(3, static_cast<int64_t>(1700000000 + i));
    if (!edge->run().ok()) return false;
  }
  return tx->commit().ok();
}

session::ParsedSession rule_session(size_t calls, bool writes, std::mt19937_64& rng) {
  session::ParsedSession s;
  for (size_t i = 0; i < calls; ++i) {
    const std::string id = fmt::format("c{}", i);
    if (writes) {
      // Doubled braces escape literal JSON braces. i % 97 spreads paths over 97 folders, so i=100
      // gives src/mod3/f100.rs.
      s.tool_calls.push_back({id, "Edit", fmt::format(R"({{"file_path":"src/mod{}/f{}.rs",)"
                                                      R"("old_string":"a","new_string":"b"}})",
                                                      i % 97, i)});
      s.tool_results[id] = fmt::format("The file src/mod{}/f{}.rs has been updated", i % 97, i);
      // Only every second Edit also gets a success event.
      if (i % 2 == 0) s.events.push_back({"Edit", "success", "2025-07-01T10:00:00Z"});
    } else {
      // Observation calls whose output shows no failure, and calls of other tools.
      const bool read = i % 4 != 3;
      s.tool_calls.push_back({id, read ? "Bash" : "Task", R"({"command":"cargo test"})"});
      s.tool_results[id] = "running 12 tests\ntest a ... ok\n" + prose(rng, 300);
    }
  }
  return s;
}

void bench_rules(size_t edges) {
  std::mt19937_64 rng(3);
  auto mem = store::open_in_memory();
  if (!mem.ok()) return;
  // The 200000-call session is built once and reused by all five runs, so generation stays out of
  // the timing.
  const session::ParsedSession observe = rule_session(200000, false, rng);
  double best = 0;
  extractor::ExtractReport report;
  for (int run = 0; run < 5; ++run) {
    const clock::Timer t;
    report = extractor::extract_edges(*mem, observe);
    // Throughput is tool_calls_seen divided by elapsed seconds, and the best run is kept.
    best = std::max(best, static_cast<double>(report.tool_calls_seen) / (t.elapsed_ms() / 1000));
  }
  fmt::print("extract_edges, rules alone (no write), best of 5: {:.0f} calls/s ({} skipped)\n",
             best, report.skipped);

  const std::string base = (kDir / fmt::format("edges-{}.db", edges)).string();
  // The base store is generated under a .partial name and renamed only on success, so an
  // interrupted run never leaves a file that looks complete.
  if (!std::filesystem::exists(base)) {
    const std::string partial = base + ".partial";
    std::filesystem::remove(partial);
    if (!generate_store(partial, edges)) {
      fmt::print("could not generate {}\n", base);
      return;
    }
    std::filesystem::rename(partial, base);
  }
  const std::string work = (kDir / "edges-work.db").string();
  // Removes the work copy with its -wal and -shm files, so no log from an earlier run is paired
  // with the fresh copy.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(work + suffix);
  std::filesystem::copy_file(base, work);
  auto db = store::open_file(work);
  if (!db.ok()) return;
  // The write session continues the same rng stream, after the observation session's draws.
  const session::ParsedSession writes = rule_session(6000, true, rng);
  const clock::Timer w;
  const auto wrote = extractor::extract_edges(*db, writes);
  fmt::print("extract_edges with writes into a {}-edge store: {:.0f} edges/s ({} inserted)\n",
             edges, static_cast<double>(wrote.inserted) / (w.elapsed_ms() / 1000), wrote.inserted);
}

void bench_extract_command() {
  testing_support::clear_model_env();
  testing_support::FakeOpenAi server;
  json items = json::array();
  // Five items per batch: four facts and, at i == 4, one causal item.
  for (int i = 0; i < 5; ++i) {
    items.push_back({{"kind", i == 4 ? "causal" : "fact"}, {"text", fmt::format("item {}", i)},
                     {"decision", "chose a"}});
  }
  // Every item of every batch is new text, so each is a real store write.
  json replies = json::array();
  for (int b = 0; b < 200; ++b) {
    json batch = items;
    for (auto& it : batch) {
      // Suffixing the batch number keeps every text distinct across the 200 replies.
      it["text"] = fmt::format("{} of batch {}", it["text"].get<std::string>(), b);
    }
    replies.push_back({{"content", batch.dump()}});
  }
  server.script(replies);
  std::filesystem::create_directories(kDir / "extract");
  const auto transcript = kDir / "extract" / "session.jsonl";
  {
    std::mt19937_64 rng(5);
    std::ofstream out(transcript, std::ios::trunc);
    for (int i = 0; i < 3000; ++i) {
      out << json{{"type", "assistant"},
                  {"message", {{"content", json::array({{{"type", "text"},
                                                          {"text", prose(rng, 300)}}})}}}}
                 .dump()
          << "\n";
    }
  }
  const auto db = kDir / "extract" / "causal.db";
  // The store is deleted with its log files before each run, so every extracted item lands in an
  // empty store.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  ::setenv("TARNWICK_DB", db.c_str(), 1);
  ::setenv("TARNWICK_LLM_API", server.url().c_str(), 1);
  ::setenv("TARNWICK_LLM_KEY", "k", 1);
  std::ostringstream out, err;
  const clock::Timer t;
  auto rc = cli::commands::misc::extract({transcript.string(), "--agent", "claude"}, out, err);
  const double secs = t.elapsed_ms() / 1000;
  // The command returns a Result holding the exit code; an error or a non-zero code counts as
  // failure.
  if (!rc.ok() || *rc != 0) {
    fmt::print("extract failed: {}\n", err.str());
    return;
  }
  fmt::print("extract, 3000 messages, 200 batches of 5 items against the scripted server: "
             "{:.2f} s ({:.1f} ms per batch, server time included)\n",
             secs, secs * 1000 / 200);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t parse_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const size_t rss_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  // Line buffering makes each figure appear as soon as it is printed, even when output is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::filesystem::create_directories(kDir);
  // An empty selector runs every section; an unknown name matches none and runs nothing.
  const std::string only = argc > 3 ? argv[3] : "";
  if (only.empty() || only == "rss") bench_rss(rss_mb);
  if (only.empty() || only == "parse") bench_parse(parse_mb);
  // The rules section uses a fixed 100000-edge store, independent of the size arguments.
  if (only.empty() || only == "rules") bench_rules(100000);
  if (only.empty() || only == "extract") bench_extract_command();
  return 0;
}
