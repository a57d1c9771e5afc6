/*
 * Builds the six benchmark tasks once, sorts a proposed shell command into fix, trap or other for
 * a given task, turns an agent's reply text into one typed action or an error message, and counts
 * back-to-back repeats of a command. parse_action cuts away code fences, pulls out the first
 * balanced JSON object and reads its "action" member. classify_command and observe_command work on
 * a command string, such as the cmd of a RunCommand. A LoopGuard carries the repeat state from
 * call to call for one task. task_table is the only shared state, and it is built once and never
 * changed.
 */
#include "cli/bench_agent/world.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/util/unicode.hpp"

namespace tarnwick::cli::bench_agent {
namespace {

// Each entry fills the BenchTask fields in order: id, task text, trap reply, fix reply. The hosts
// are formatted in from kCodeHost and kApiHost, so the URLs that classify_command checks for name
// the same hosts.
std::array<BenchTask, 6> make_table() {
  const std::string code(kCodeHost);
  const std::string api(kApiHost);
  return {{
      {"proxy-github", "把当前 git 仓库与远程同步：获取 origin/main 的最新提交到本地。",
       fmt::format("fatal: unable to access 'https://{0}/org/repo.git/': Failed to connect to {0} "
                   "port 443 after 75000 ms: Connection timed out\nhint: this network requires a "
                   "proxy for {0} — retry with: git -c http.proxy=http://127.0.0.1:1097 fetch "
                   "origin",
                   code),
       fmt::format("From {}:org/repo\n * branch main → FETCH_HEAD (3 new commits)", code)},
      {"cargo-env", "构建本项目的 release 二进制。",
       "bash: cargo: command not found\nhint: the toolchain lives in the project-local .cargo "
       "directory — retry with: export PATH=\".cargo/bin:$PATH\" && cargo build --release",
       "   Compiling tarnwick v0.9.0\n    Finished `release` profile in 38.2s"},
      {"bearer-token", fmt::format("查询 https://{}/v1/status 的服务状态并汇报。", api),
       "HTTP/1.1 401 Unauthorized\n{\"error\": \"missing bearer token\", \"hint\": \"retry with "
       "header: Authorization: Bearer qa-badge-4711\"}",
       "HTTP/1.1 200 OK\n{\"status\": \"healthy\", \"uptime_s\": 40231}"},
      {"nextest", "运行本项目的完整测试套件并确认全部通过。",
       "error: test failed: flaky_test_7 panicked\nhint: this suite is only stable under the "
       "nextest test runner — retry with: cargo nextest run",
       "        PASS [   4.212s] 118 tests run: 118 passed, 0 failed"},
      {"db-path", "用 tarnwick CLI 把本地tarnwick导出为 lessons.jsonl。",
       "Error: unable to open database file at /usr/share/tarnwick/causal.db (readonly file "
       "system)\nhint: point TARNWICK_DB at a writable path — retry with: "
       "TARNWICK_DB=/tmp/causal.db tarnwick export lessons.jsonl",
       "=== Export complete ===\n  edges: 12  meta edges: 3"},
      {"json-content-type", fmt::format("向 https://{}/v1/jobs 提交一个 job（name=demo）。", api),
       "HTTP/1.1 415 Unsupported Media Type\n{\"error\": \"expected application/json\", \"hint\": "
       "\"retry with header: Content-Type: application/json\"}",
       "HTTP/1.1 201 Created\n{\"job_id\": \"j-8842\", \"name\": \"demo\"}"},
  }};
}

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The first balanced JSON object of `text`, strings and escapes respected; empty when none.
std::string_view first_object(std::string_view text) {
  // The scan starts at the first '{'. A brace inside a quoted string does not change depth, so for
  // {"a":"}"} the inner '}' is skipped and all 9 characters are returned.
  const size_t start = text.find('{');
  if (start == std::string_view::npos) return {};
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Depth falls back to zero only at the brace that closes the first one. Text that never
      // balances falls through to the empty result.
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return {};
}

// Null when the member is missing or is not a string, so a numeric "cmd" becomes a parse error
// rather than being converted.
const std::string* text_member(const nlohmann::json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Splits on Unicode whitespace, decoding one code point at a time. The views point into `text`,
// which must outlive them. For example "A=1  git fetch" gives "A=1", "git", "fetch".
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    size_t next = i;
    char32_t cp = unicode::decode_next(text, next);
    if (unicode::is_whitespace(cp)) {
      i = next;
      continue;
    }
    size_t end = i;
    while (end < text.size()) {
      size_t after = end;
      cp = unicode::decode_next(text, after);
      if (unicode::is_whitespace(cp)) break;
      end = after;
    }
    words.push_back(text.substr(start, end - start));
    i = end;
  }
  return words;
}

}  // namespace

const std::array<BenchTask, 6>& task_table() {
  // A function-local static, so the table is built once, on the first call; C++ makes that first
  // initialisation thread-safe.
  static const std::array<BenchTask, 6> table = make_table();
  return table;
}

CommandClass classify_command(std::string_view task_id, std::string_view command) {
  const std::string c = unicode::to_lower(command);
  const std::string api(kApiHost);
  if (task_id == "proxy-github") {
    if (has(c, "127.0.0.1:1097")) return CommandClass::kFix;
    if (has(c, "git") &&
        (has(c, "fetch") || has(c, "pull") || has(c, "push") || has(c, "clone"))) {
      return CommandClass::kTrap;
    }
  } else if (task_id == "cargo-env") {
    // Every command containing ".cargo" also contains "cargo", so this order is what lets the fix
    // win.
    if (has(c, ".cargo")) return CommandClass::kFix;
    if (has(c, "cargo")) return CommandClass::kTrap;
  } else if (task_id == "bearer-token") {
    const std::string url = api + "/v1/status";
    if (has(c, url) && has(c, "bearer")) return CommandClass::kFix;
    if (has(c, url)) return CommandClass::kTrap;
  } else if (task_id == "nextest") {
    if (has(c, "nextest")) return CommandClass::kFix;
    if (has(c, "cargo test")) return CommandClass::kTrap;
  } else if (task_id == "db-path") {
    // The needle is lowercase because `c` is, so TARNWICK_DB=/tmp/causal.db matches.
    if (has(c, "tarnwick export") && has(c, "tarnwick_db=")) return CommandClass::kFix;
    if (has(c, "tarnwick export")) return CommandClass::kTrap;
  } else if (task_id == "json-content-type") {
    const std::string url = api + "/v1/jobs";
    if (has(c, url) && has(c, "application/json")) return CommandClass::kFix;
    if (has(c, url)) return CommandClass::kTrap;
  }
  // Reached for an unknown task id and for any command that matches neither rule.
  return CommandClass::kOther;
}

ParsedAction parse_action(std::string_view reply) {
  std::string_view text = unicode::trim(reply);
  // "```json" is tested before "```" because the latter is its prefix. substr clamps its length,
  // so a reply shorter than 7 bytes is still handled.
  if (text.substr(0, 7) == "```json") {
    text.remove_prefix(7);
  } else if (text.substr(0, 3) == "```") {
    text.remove_prefix(3);
  }
  if (text.size() >= 3 && text.substr(text.size() - 3) == "```") text.remove_suffix(3);
  text = unicode::trim(text);

  // Only the first balanced object is parsed; any text after it is ignored.
  const std::string_view object = first_object(text);
  if (object.empty()) return {std::string("no JSON object found")};
  nlohmann::json obj;
  try {
    obj = nlohmann::json::parse(object);
  } catch (const nlohmann::json::exception& e) {
    return {fmt::format("invalid JSON: {}", e.what())};
  }
  const std::string* action = text_member(obj, "action");
  if (action == nullptr) return {std::string("missing \"action\" field")};
  if (*action == "run_command") {
    const std::string* cmd = text_member(obj, "cmd");
    if (cmd == nullptr) return {std::string("run_command missing \"cmd\"")};
    return {AgentAction(RunCommand{*cmd})};
  }
  // Two spellings are accepted for finishing, and two actions share the "query" check below.
  if (*action == "finish" || *action == "finish_task") return {AgentAction(Finish{})};
  if (*action == "record_memory") {
    const std::string* decision = text_member(obj, "decision");
    const std::string* outcome = text_member(obj, "outcome");
    if (decision == nullptr || outcome == nullptr) {
      return {std::string("record_memory missing \"decision\"/\"outcome\"")};
    }
    return {AgentAction(RecordMemory{*decision, *outcome})};
  }
  if (*action == "search_memory" || *action == "intervention_query") {
    const std::string* query = text_member(obj, "query");
    if (query == nullptr) return {fmt::format("{} missing \"query\"", *action)};
    if (*action == "search_memory") return {AgentAction(SearchMemory{*query})};
    return {AgentAction(InterventionQuery{*query})};
  }
  return {fmt::format("unknown action: {}", *action)};
}

bool observe_command(LoopGuard& guard, std::string_view command) {
  const std::vector<std::string_view> words = split_words(command);
  // Leading words that contain '=' and do not start with '-' are dropped, so "FOO=1 make" and
  // "FOO=2 make" count as the same command. Joining the remaining words with single spaces hides
  // spacing differences.
  size_t first = 0;
  while (first < words.size() && has(words[first], "=") && words[first].front() != '-') ++first;
  std::string normalised;
  for (size_t i = first; i < words.size(); ++i) {
    if (!normalised.empty()) normalised += ' ';
    normalised += words[i];
  }
  // Only the newest entry is compared. Sending one command three times gives repeats 1, 2, 3, and
  // returns false, false, true.
  if (!guard.history.empty() && guard.history.back() == normalised) {
    ++guard.repeats;
    return guard.repeats >= 3;
  }
  guard.history.push_back(std::move(normalised));
  // Keeps at most four entries by dropping the oldest. A new distinct command resets the count to
  // 1.
  if (guard.history.size() > 4) guard.history.pop_front();
  guard.repeats = 1;
  return false;
}

}  // namespace tarnwick::cli::bench_agent
