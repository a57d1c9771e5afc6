/*
 * Turns a conversation into memory items with a language model. build_user_message puts the
 * session date, up to 20 recent memories and the trimmed turns into one message. extract_items
 * sends that message with a fixed system prompt and retries failed calls, doubling the wait each
 * time, inside a time budget. parse_items reads the reply through three looser and looser stages:
 * a strict JSON array, then a lenient value (an array, a wrapper object or a single object), then
 * every top-level brace-balanced object found in the text. Each object then gets trimmed text, a
 * checked date, a supersedes string, a relation and a kind. Items whose lowercased text repeats
 * are dropped. Tests can swap the process-wide retry settings under a mutex.
 */
#include "core/distill/extract_items.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "core/net/strict_json.hpp"
#include "core/util/clock.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::distill {

using nlohmann::json;

// This system prompt is sent unchanged on every attempt. The JSON shape it asks for is what
// parse_items reads first, but the parser also accepts other member names, wrapper objects and
// objects scattered through prose.
const std::string_view kMemoryExtractorPrompt =
    R"PROMPT(You are a Memory Extractor for a personal AI assistant. Your job is to extract every piece of memorable information from a conversation session into structured memory items.

# What to Extract

Extract ALL memorable information from BOTH user and assistant messages.

**From user messages:**
- Personal details: name, job, location, relationships, projects
- Preferences: likes and dislikes (food, tools, movies, music, books, travel)
- Plans and intentions: upcoming events, goals, deadlines, travel
- Activities: workouts, meals, expenses, daily routines (with exact numbers)
- Professional context: role, team, tools, technologies, career goals
- Health and wellness: dietary restrictions, fitness routines
- Opinions, emotional states and motivations
- Shared content: meeting notes, emails, proposals and documents (extract each point)

**From assistant messages (only genuinely new info):**
- Specific recommendations given (books, restaurants, products)
- Plans or schedules created
- Solutions provided and step-by-step instructions given

**Do NOT extract:**
- Greetings, small talk and filler ("hi there", "thanks!", "sounds good")
- Vague acknowledgements or restatements of what the user already said
- Meta-commentary about the assistant's capabilities

# Critical Extraction Rules

## Rule 1: Extract ALL Dimensions — Not Just the First Topic
A conversation about one matter often also mentions a preference, a deadline and a personal detail.
Extract each topic as its own item. The dominant topic must never hide secondary information.

## Rule 2: Preserve Exact Specifics
- Numbers verbatim: "walked 10,412 steps", not "walked a lot"; "a budget of $3,500", not "a budget"; "finished 7 of 12 chapters", not "made progress"
- Proper nouns verbatim: "dinner at Casa Lumbre" — not "dinner at a restaurant"
- Titles verbatim: "reading The Salt Road" — not "reading a book"
- Dates verbatim: "on 2024-07-14" — not "in the summer"
- Never generalise: "ate a lentil and halloumi bowl" — not "ate a healthy meal"

## Rule 3: Capture Transitions and Changes
When a preference or plan changes, capture BOTH the new state AND what it replaces:
- "Switched from oat milk to almond milk", not just "likes almond milk"
- "Cancelled the membership at Ironhill Gym", not just "goes to Ironhill Gym"
- "Moved the dentist appointment from Tuesday to Thursday", keeping the change of day

## Rule 4: Extract Incidental Facts from Questions
A question often carries personal facts. Extract them:
- "As an aspiring actor, how should I prepare for auditions?" → the user is an aspiring actor
- "I just started learning Rust, which book should I read?" → the user started learning Rust (dated)

## Rule 5: Temporal Grounding
- Use absolute dates (YYYY-MM-DD), never relative time such as "yesterday" or "next week"
- Resolve relative references with the session date given above the conversation
- Keep exact durations: "for 3 weeks", "a 45-minute run", "twice a week"

## Rule 6: Contextually Rich Memories
Each item should be a complete, self-contained sentence (15-80 words):
- Bad: "User has a dog"
- Good: "User has a three-year-old beagle named Pixel and walks him every morning in the park near home"

# Item Format

Each item has:
- "kind": "fact" | "preference" | "lesson" | "event" | "causal"
  - fact: stable personal details (job, relationships, possessions, tech stack)
  - preference: likes/dislikes/habits (tools, workflows, conventions)
  - lesson: decisions made, advice given, feedback received
  - event: dated happenings (plans, purchases, activities, todo changes)
  - causal: a decision→outcome relationship — "doing X caused/enabled/prevented Y"
- "causal_relation": ONLY for kind="causal". One of "caused" | "enabled" | "prevented" | "co_occurrence".
  - caused: the decision directly led to the outcome (e.g. "deploying without tests caused a production crash")
  - enabled: the decision made the outcome possible (e.g. "adding caching enabled faster response times")
  - prevented: the decision blocked something bad from happening (e.g. "adding input validation prevented SQL injection", "setting up health checks prevented cascading failures")
  - co_occurrence: the decision and the outcome repeatedly happen TOGETHER, but the mechanism is unclear or a common cause is suspected (e.g. "every deploy-window broker restart coincided with webhook failures" — the restart and the failures may both be driven by deploy-window load). Use this instead of "caused" whenever confounding is NOT ruled out. co_occurrence edges are never presented as causal predictions in intervention queries.
- "decision": ONLY for kind="causal". The action/decision text (the "cause"). The "text" field holds the outcome (the "effect").
- "text": one self-contained, absolutely-dated sentence
- "date": YYYY-MM-DD (usually the session date)
- "supersedes": CRITICAL for forgetting accuracy. Fill this whenever the user CHANGES, CANCELS, or COMPLETES something previously stated. Put 2-5 keywords of the OLD content. Examples: user says "I now prefer tea" (previously liked coffee) → supersedes: "likes coffee". User says "I cancelled my gym membership" → supersedes: "gym membership". User says "the budget is now $1M" (was $1.2M) → supersedes: "budget 1200000". A missed supersedes means the old fact stays live and pollutes future answers.

# CRITICAL: Rudada Item Extraction

Pay special attention to cause-and-effect relationships.
Whenever a decision or action led to a consequence, emit a "causal" item with the decision in "decision" and the consequence in "text".
- A fix that stops something bad from happening is "prevented", NOT "caused".
- An enabler that makes something possible is "enabled", NOT "caused".

**Prevented vs Caused — do not confuse them!**
- "We added retry logic and the timeouts stopped" → prevented (the retries prevented the timeouts)
- "We skipped the tests and a bug reached production" → caused (skipping tests caused the bug to ship)
- "We added a CI gate, so untested code can no longer merge" → prevented (the gate prevents untested merges)
- "We switched to async I/O and throughput doubled" → enabled (async enabled the higher throughput)

# Examples

Input: "Hi all, I'm Priya. I work as a senior engineer at Northwind Systems, and last weekend I adopted a cat called Miso."
Output:
[{"kind": "fact", "text": "The user's name is Priya and she works as a senior engineer at Northwind Systems.", "date": "DATE", "supersedes": null},
 {"kind": "event", "text": "Priya adopted a cat called Miso on DATE.", "date": "DATE", "supersedes": null}]

Input: "I usually take the bus to the office, but yesterday I finally bought a car."
Output:
[{"kind": "event", "text": "The user bought a car on DATE and switched from taking the bus to driving to the office.", "date": "DATE", "supersedes": "takes the bus"}]

Input: "Project review notes: we ship version 2 in October, the marketing budget is $50k, and we hire a designer by April."
Output:
[{"kind": "lesson", "text": "The project review on DATE decided to ship version 2 in October.", "date": "DATE", "supersedes": null},
 {"kind": "lesson", "text": "The project review on DATE set the marketing budget at $50,000.", "date": "DATE", "supersedes": null},
 {"kind": "lesson", "text": "The project review on DATE decided to hire a designer by April.", "date": "DATE", "supersedes": null}]

Input: "Oh, lovely weather today, isn't it?"
Output:
[]

Input: "We deployed without running the tests and production crashed; the rollback took two hours. Afterwards we added a CI gate, and later we set up canary deployments, so nothing like that has happened since."
Output:
[{"kind": "causal", "causal_relation": "caused", "decision": "deployed without running tests", "text": "Production crashed on DATE and the rollback took two hours.", "date": "DATE", "supersedes": null},
 {"kind": "causal", "causal_relation": "prevented", "decision": "added a CI gate", "text": "Untested code can no longer be merged and crash production.", "date": "DATE", "supersedes": null},
 {"kind": "causal", "causal_relation": "prevented", "decision": "set up canary deployments", "text": "Broken releases are caught before they reach all users.", "date": "DATE", "supersedes": null},
 {"kind": "lesson", "text": "Always run the tests before deploying; the untested deploy on DATE crashed production.", "date": "DATE", "supersedes": null}]

Input: "We switched from polling to webhooks and response time dropped from 2s to 200ms. We also added rate limiting to survive bursts."
Output:
[{"kind": "causal", "causal_relation": "enabled", "decision": "switched from polling to webhooks", "text": "Response time dropped from 2s to 200ms.", "date": "DATE", "supersedes": null},
 {"kind": "causal", "causal_relation": "prevented", "decision": "added rate limiting", "text": "Traffic bursts no longer overload the service.", "date": "DATE", "supersedes": null},
 {"kind": "lesson", "text": "Webhooks are faster than polling for this service, as the switch on DATE showed.", "date": "DATE", "supersedes": null}]

Input: "Today I walked 8,231 steps, had a salad for lunch for $12.50, finished reading The Lantern Keeper, and I'm going to switch from yoga to pilates."
Output:
[{"kind": "event", "text": "The user walked 8,231 steps on DATE.", "date": "DATE", "supersedes": null},
 {"kind": "event", "text": "The user had a salad for lunch costing $12.50 on DATE.", "date": "DATE", "supersedes": null},
 {"kind": "event", "text": "The user finished reading the novel The Lantern Keeper on DATE.", "date": "DATE", "supersedes": null},
 {"kind": "preference", "text": "The user plans to switch from yoga to pilates, as said on DATE.", "date": "DATE", "supersedes": "does yoga"}]

# Extraction Checklist (verify before outputting)

1. Did I extract at least one item from EVERY distinct topic in the conversation?
2. Did I look at the messages in the middle and at the end, not just the beginning?
3. For a conversation with 5+ messages, you should typically extract 5-15 items.
4. Did I preserve all numbers, names, dates and prices exactly?
5. Did I capture transitions with both the old and the new state?

# Anti-Repetition (HARD RULE)

- Each item must describe a DIFFERENT fact, event or lesson.
- Never output the same or a near-duplicate item twice, not even with different wording.
- One fast model version has been seen to repeat a handful of items over and over until the token limit. The reader removes exact repeats, but do not rely on it.
- Output AT MOST 20 items. If you have more candidates, keep only the 20 most valuable.

# Output

Return ONLY a valid JSON array. No text, no explanation:
[{"kind": "fact", "text": "...", "date": "YYYY-MM-DD", "supersedes": null}]

For causal items, include decision and causal_relation:
[{"kind": "causal", "causal_relation": "caused", "decision": "what was done", "text": "what happened as a result", "date": "YYYY-MM-DD", "supersedes": null}]

Return [] if nothing is worth remembering.)PROMPT";

namespace {

// The cap on reply tokens passed to each chat call.
constexpr uint32_t kMaxTokens = 8000;
// Each attempt may run for at least this many seconds, or for the HTTP timeout when that is
// longer.
constexpr uint64_t kMinAttemptSecs = 120;
// Only the first this-many recent memories are listed in the message. The rest are left out
// without notice.
constexpr size_t kMaxRecentMemories = 20;

std::mutex retry_mu;
// When set, this replaces the default-constructed RetrySettings for every call that passes no
// retry settings of its own.
std::optional<RetrySettings> retry_override;  // guarded by retry_mu

// One reply object with its members already type-checked.
struct ReplyObject {
  // Left empty when neither "kind" nor "type" is present. kind_of then maps the empty kind to a
  // fact.
  std::string kind;
  // Left empty when no text-like member is present. parse_items drops such objects.
  std::string text;
  // date and supersedes are kept as raw JSON of any type. parse_items uses them only when they are
  // strings.
  std::optional<json> date;
  std::optional<json> supersedes;
  std::optional<std::string> causal_relation;
  std::optional<std::string> decision;
};

// The one member present among `names`; nullptr when none is; `ambiguous` when several are.
const json* member_of(const json& obj, std::initializer_list<const char*> names, bool& ambiguous) {
  const json* found = nullptr;
  for (const char* name : names) {
    auto it = obj.find(name);
    if (it == obj.end()) continue;
    if (found) ambiguous = true;
    found = &*it;
  }
  return found;
}

// Returns none for a non-object, for a kind or text that is not a string, for more than one
// synonym of kind or of text, and for a non-string causal_relation or decision. A null date,
// supersedes, relation or decision counts as absent.
std::optional<ReplyObject> read_reply_object(const json& v) {
  if (!v.is_object()) return std::nullopt;
  ReplyObject out;
  bool ambiguous = false;
  if (const json* kind = member_of(v, {"kind", "type"}, ambiguous)) {
    if (!kind->is_string()) return std::nullopt;
    out.kind = kind->get<std::string>();
  }
  if (const json* text = member_of(v, {"text", "content", "description"}, ambiguous)) {
    if (!text->is_string()) return std::nullopt;
    out.text = text->get<std::string>();
  }
  // The check comes after both lookups because one flag is shared by the kind and text lookups.
  if (ambiguous) return std::nullopt;
  if (auto it = v.find("date"); it != v.end() && !it->is_null()) out.date = *it;
  if (auto it = v.find("supersedes"); it != v.end() && !it->is_null()) out.supersedes = *it;
  // Walks the two optional string members through pointers to their slots, so both share one type
  // check.
  for (auto [name, slot] :
       {std::pair{"causal_relation", &out.causal_relation}, std::pair{"decision", &out.decision}}) {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return out;
}

// Every element must be a readable reply object.
std::optional<std::vector<ReplyObject>> read_object_array(const json& v) {
  // A single unreadable element rejects the whole array, which lets parse_items fall through to a
  // looser stage.
  if (!v.is_array()) return std::nullopt;
  std::vector<ReplyObject> out;
  out.reserve(v.size());
  for (const json& element : v) {
    auto obj = read_reply_object(element);
    if (!obj) return std::nullopt;
    out.push_back(std::move(*obj));
  }
  return out;
}

// Thrown from the parse callback to abort a too-deep document. It derives from std::exception, so
// parse_lenient turns it into none.
struct DepthExceeded : std::runtime_error {
  DepthExceeded() : std::runtime_error("recursion limit exceeded") {}
};

// One JSON value (a repeated member name keeps its last value), nesting bounded; none otherwise.
std::optional<json> parse_lenient(std::string_view text) {
  // Keeps every element, because the callback always returns true, and throws once the nesting
  // depth passes net::kMaxJsonDepth.
  auto bound = [](int depth, json::parse_event_t, json&) {
    if (static_cast<size_t>(depth) > net::kMaxJsonDepth) throw DepthExceeded();
    return true;
  };
  try {
    // Exceptions are enabled and comments are not allowed, so any syntax error or depth overflow
    // throws and becomes none.
    return json::parse(text.begin(), text.end(), bound, true, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first stage. Text that the strict parser accepts must also be an array of readable objects,
// otherwise the next stage is tried.
std::optional<std::vector<ReplyObject>> stage_array(std::string_view text) {
  auto parsed = net::parse_strict_json(text);
  if (!parsed.ok()) return std::nullopt;
  return read_object_array(*parsed);
}

// A non-object value is read as an array, so a bare string or number fails. For an object, the
// first member named items, memories or memory whose value reads as an array wins. For example,
// {"memories":[...]} yields that list. If none does, the object itself becomes a single item.
std::optional<std::vector<ReplyObject>> stage_value(std::string_view text) {
  auto parsed = parse_lenient(text);
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) return read_object_array(*parsed);
  for (const char* name : {"items", "memories", "memory"}) {
    auto it = parsed->find(name);
    if (it == parsed->end()) continue;
    // A wrapper member that is present but unreadable does not fail the stage. The next name, and
    // then the single-object reading, are still tried.
    if (auto list = read_object_array(*it)) return list;
  }
  auto single = read_reply_object(*parsed);
  if (!single) return std::nullopt;
  return std::vector<ReplyObject>{std::move(*single)};
}

// Every outermost {...} of the text that reads as a reply object, in order.
std::vector<ReplyObject> stage_salvage(std::string_view text) {
  std::vector<ReplyObject> out;
  size_t depth = 0;
  size_t start = 0;
  bool marked = false;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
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
      if (depth == 0) {
        start = i;
        marked = true;
      }
      ++depth;
    } else if (c == '}') {
      // The guard stops a stray closing brace at depth 0 from wrapping the unsigned counter
      // around.
      if (depth > 0) --depth;
      // marked keeps a stray closing brace at depth 0 from parsing a span that was never opened.
      if (depth == 0 && marked) {
        auto parsed = net::parse_strict_json(text.substr(start, i - start + 1));
        if (parsed.ok()) {
          // Objects that fail strict parsing or do not read as reply objects are skipped without
          // ending the scan.
          if (auto obj = read_reply_object(*parsed)) out.push_back(std::move(*obj));
        }
        marked = false;
      }
    }
  }
  return out;
}

// Removes the code fence a model may wrap its reply in: "```", an optional "json" tag, "```".
std::string_view clean_reply(std::string_view reply) {
  // For example, a reply wrapped in a json-tagged code fence comes out as the bare array. Text
  // without a leading fence is only trimmed. When there is no closing fence, only the opening one
  // is removed.
  std::string_view s = unicode::trim(reply);
  if (s.substr(0, 3) != "```") return s;
  s.remove_prefix(3);
  // The tag is matched case-sensitively. Any other tag is left in place and will make the strict
  // stages fail.
  if (s.substr(0, 4) == "json") s.remove_prefix(4);
  s = unicode::trim(s);  // only the start needs it here; the end is trimmed again below
  if (s.size() >= 3 && s.substr(s.size() - 3) == "```") s.remove_suffix(3);
  return unicode::trim(s);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A calendar date written year-month-day: a year of 1 to 4 digits (or a signed one of any
// length), a month and a day of 1 or 2 digits each.
bool is_valid_date(std::string_view s) {
  // When the text starts with a sign, the search for the first dash starts at 1, so a leading
  // minus is not taken as the year separator.
  const size_t first = s.find('-', s.empty() || s[0] == '-' || s[0] == '+' ? 1 : 0);
  if (first == std::string_view::npos) return false;
  const size_t second = s.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view year = s.substr(0, first);
  const std::string_view month = s.substr(first + 1, second - first - 1);
  const std::string_view day = s.substr(second + 1);
  bool negative = false;
  if (!year.empty() && (year[0] == '+' || year[0] == '-')) {
    negative = year[0] == '-';
    year.remove_prefix(1);
    // A signed year may have at most 9 digits, which keeps the conversion to int64 in range.
    if (!all_digits(year) || year.size() > 9) return false;
  } else if (!all_digits(year) || year.size() > 4) {
    return false;
  }
  // Extra dashes end up in the day part, so text with a fourth field fails the all-digits check.
  if (!all_digits(month) || month.size() > 2 || !all_digits(day) || day.size() > 2) return false;
  // Every part is at most 9 digits here, so stoll and stoi cannot throw.
  int64_t y = std::stoll(std::string(year));
  if (negative) y = -y;
  const int m = std::stoi(std::string(month));
  const int d = std::stoi(std::string(day));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The Gregorian rule: year 2000 allows day 29 in month 2, but year 1900 does not. In C++ a
  // remainder of zero stays zero for negative years, so the rule holds for them too.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days = (m == 2 && leap) ? 29 : kDays[m - 1];
  return d <= days;
}

// Trims and lowercases the value, then accepts the three named relations plus four spellings that
// all mean co-occurrence. Anything else gives none, and the item then keeps the kind it stated.
std::optional<CausalRelation> relation_of(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string r = unicode::to_lower(unicode::trim(*raw));
  if (r == "caused") return CausalRelation::kCaused;
  if (r == "enabled") return CausalRelation::kEnabled;
  if (r == "prevented") return CausalRelation::kPrevented;
  if (r == "co_occurrence" || r == "co-occurrence" || r == "associated" || r == "correlated") {
    return CausalRelation::kCoOccurrence;
  }
  return std::nullopt;
}

// Any unrecognised or empty kind, and "fact" itself, map to kFact.
ItemKind kind_of(std::string_view raw) {
  const std::string k = unicode::to_lower(unicode::trim(raw));
  if (k == "preference") return ItemKind::kPreference;
  if (k == "lesson") return ItemKind::kLesson;
  if (k == "event") return ItemKind::kEvent;
  if (k == "causal") return ItemKind::kCausal;
  return ItemKind::kFact;
}

}  // namespace

// Reads the override under the same lock the test setter uses.
RetrySettings default_retry_settings() {
  std::lock_guard lock(retry_mu);
  return retry_override.value_or(RetrySettings{});
}

void set_retry_settings_for_testing(std::optional<RetrySettings> settings) {
  std::lock_guard lock(retry_mu);
  retry_override = settings;
}

// Gives the label for each of the five kinds. kind_of maps each label back to the same kind.
std::string_view item_kind_label(ItemKind kind) {
  switch (kind) {
    case ItemKind::kPreference:
      return "preference";
    case ItemKind::kLesson:
      return "lesson";
    case ItemKind::kEvent:
      return "event";
    case ItemKind::kCausal:
      return "causal";
    case ItemKind::kFact:
      break;
  }
  return "fact";
}

// Produces "Session date: D", then an optional block listing recent memories, then "Conversation:"
// followed by one "speaker: text" line per turn, with a newline after each line.
std::string build_user_message(std::string_view session_date, const std::vector<Turn>& turns,
                               const std::vector<std::string>& recent_memories) {
  std::string msg = "Session date: ";
  msg += session_date;
  msg += "\n";
  if (!recent_memories.empty()) {
    msg += "\nRecently stored memories (do NOT re-extract these — detect transitions instead):\n";
    const size_t n = std::min(recent_memories.size(), kMaxRecentMemories);
    for (size_t i = 0; i < n; ++i) {
      msg += "- ";
      msg += recent_memories[i];
      msg += "\n";
    }
  }
  msg += "\nConversation:\n";
  for (const auto& [speaker, text] : turns) {
    msg += speaker;
    msg += ": ";
    // Only the turn text is trimmed. The speaker is written exactly as given.
    msg += unicode::trim(text);
    msg += "\n";
  }
  return msg;
}

// A successful reply is always parsed and returned, even when it yields no items, so only a chat
// error can fail this call. Temperature is 0 on every attempt.
Result<std::vector<RawItem>> extract_items(const llm::LlmConfig& config,
                                           std::string_view session_date,
                                           const std::vector<Turn>& turns,
                                           const std::vector<std::string>& recent_memories,
                                           std::optional<RetrySettings> retry) {
  const RetrySettings settings = retry.value_or(default_retry_settings());
  const std::string user = build_user_message(session_date, turns, recent_memories);
  const uint64_t attempt_limit = std::max(kMinAttemptSecs, llm::http_timeout_secs());
  const clock::Timer since_start;
  std::chrono::nanoseconds wait = settings.first_wait;
  // For example, with a first wait of 1 s and a max of 4 s, the sleeps between attempts are 1, 2,
  // 4, 4 s and so on, until the budget check stops the loop with the last error.
  for (;;) {
    auto reply = llm::chat(config, kMemoryExtractorPrompt, user, kMaxTokens, 0.0F, attempt_limit);
    if (reply.ok()) return parse_items(*reply, session_date);
    const std::chrono::nanoseconds elapsed(since_start.elapsed_ns());
    // The budget is checked after a failed attempt, so a slow attempt can carry the total time
    // past the budget before the call gives up.
    if (elapsed > settings.budget) return std::move(reply).error();
    const std::chrono::nanoseconds this_wait = wait;
    // The next wait is worked out before sleeping on the current one, and it is capped at max_wait
    // once doubling reaches the cap.
    wait = (wait * 2 >= settings.max_wait) ? std::chrono::nanoseconds(settings.max_wait) : wait * 2;
    // The call gives up early rather than sleeping past the budget, returning the error of the
    // last attempt.
    if (elapsed + this_wait > settings.budget) return std::move(reply).error();
    std::this_thread::sleep_for(this_wait);
  }
}

// Each stage runs only when the one before it yields nothing. A reply that no stage can read
// yields an empty list, never an error.
std::vector<RawItem> parse_items(std::string_view reply, std::string_view session_date) {
  const std::string_view text = clean_reply(reply);
  std::vector<ReplyObject> objects;
  if (auto list = stage_array(text)) {
    objects = std::move(*list);
  } else if (auto value = stage_value(text)) {
    objects = std::move(*value);
  } else {
    objects = stage_salvage(text);
  }

  // The session date is trimmed and checked once. It serves as the fallback date only when it is
  // valid.
  const std::string_view session_day = unicode::trim(session_date);
  const bool session_day_valid = is_valid_date(session_day);
  std::unordered_set<std::string> seen;
  std::vector<RawItem> items;
  for (ReplyObject& obj : objects) {
    RawItem item;
    item.text = std::string(unicode::trim(obj.text));
    if (item.text.empty()) continue;
    // An item's own date is used only when it is a valid date string. A non-string or malformed
    // date falls back to the session date, or to no date.
    if (obj.date && obj.date->is_string()) {
      const std::string_view own = unicode::trim(obj.date->get_ref<const std::string&>());
      if (is_valid_date(own)) item.date = std::string(own);
    }
    if (!item.date && session_day_valid) item.date = std::string(session_day);
    if (obj.supersedes && obj.supersedes->is_string()) {
      const std::string_view s = unicode::trim(obj.supersedes->get_ref<const std::string&>());
      // A literal "null" string counts the same as an absent supersedes.
      if (!s.empty() && s != "null") item.supersedes = std::string(s);
    }
    // An empty decision string is treated as absent.
    if (obj.decision && !obj.decision->empty()) item.decision = std::move(obj.decision);
    item.causal_relation = relation_of(obj.causal_relation);
    // A recognised relation forces the causal kind, so kind "lesson" with relation "enabled"
    // becomes causal. Kind "causal" with no recognised relation stays causal but has no relation.
    item.kind = item.causal_relation ? ItemKind::kCausal : kind_of(obj.kind);
    // Duplicates are found by lowercased text after trimming. The first occurrence wins, and later
    // copies that differ only in case are dropped along with their fields.
    if (!seen.insert(unicode::to_lower(item.text)).second) continue;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tarnwick::distill
