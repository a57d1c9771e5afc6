/*
 * Sends each long-enough assistant message of a session, up to max_messages, to a chat-completions
 * endpoint with the decision prompt, one request at a time on the calling thread. The reply
 * content has its code fences stripped and is parsed as a JSON array of decision and reasoning
 * objects. Each decision gets a judge_lesson call, and one that passes its confidence check is
 * recorded as a "caused" edge. Request failures and insert failures are logged and counted, while
 * replies that do not parse are skipped silently; no failure stops the loop.
 */
#include "core/reasoning_extractor/extract_decisions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/net/http_client.hpp"
#include "core/net/strict_json.hpp"
#include "core/store/decisions.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/util/unicode.hpp"

namespace tarnwick::reasoning_extractor {
namespace {

constexpr std::string_view kLogTarget = "tarnwick::reasoning_extractor";
// Sent as the request's token limit.
constexpr uint32_t kMaxTokens = 500;

std::string user_text(std::string_view message) {
  // Length is counted in characters, not bytes. A longer message is cut to kMaxMessageChars
  // characters and gets "..." appended.
  if (unicode::char_count(message) <= kMaxMessageChars) return std::string(message);
  return fmt::format("{}...", unicode::take_chars(message, kMaxMessageChars));
}

// The reply's message content, "[]" when the body lacks it; an error when the body is not JSON.
Result<std::string> reply_content(const std::string& body) {
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Only a body that is not JSON is an error; the caller counts it as an LLM error.
    return Error(ErrorCode::kParse, fmt::format("invalid reply body: {}", e.what()));
  }
  // Any other unexpected shape yields "[]", which parses to no decisions rather than an error.
  if (!reply.is_object()) return std::string("[]");
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::string("[]");
  const nlohmann::json& first = (*choices)[0];
  if (!first.is_object()) return std::string("[]");
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::string("[]");
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::string("[]");
  return content->get<std::string>();
}

// One extraction request; the reply's content on a 2xx status.
Result<std::string> request(const net::HttpClient& client, const std::string& url,
                            const llm::LlmConfig& config, std::string_view message) {
  // A temperature of 0 is passed.
  const std::string body =
      llm::chat_request_body(config.model, kReasoningPrompt, user_text(message), kMaxTokens, 0.0F);
  TW_ASSIGN_OR_RETURN(net::HttpResponse response, client.post_json(url, config.key, body));
  // Transport errors have already returned through the macro; here only non-2xx statuses become
  // kHttp errors.
  if (response.status < 200 || response.status > 299) {
    return Error(ErrorCode::kHttp,
                 fmt::format("LLM API status {}", net::status_text(response.status)));
  }
  return reply_content(response.body);
}

}  // namespace

const std::string_view kReasoningPrompt = R"PROMPT(You are extracting decisions from an AI agent's reasoning text.

Read the following assistant message and extract any DECISIONS or LESSONS that would be valuable to remember for future similar tasks. Focus on:
- Architecture/design choices ("I chose X over Y because...")
- Strategy decisions ("Let's do X first, then Y")
- Debugging insights ("The root cause was X, which means Y")
- Rejections of alternatives ("X won't work because...")
- Surprising findings ("Contrary to expectation, X caused Y")

DO NOT extract:
- Routine descriptions of what was done
- Factual observations without decision value
- Questions to the user

Respond with ONLY a JSON array (empty if no decisions worth remembering):
[{"decision": "<what was decided>", "reasoning": "<why it matters>"}]

Maximum 3 decisions per message. Be selective.)PROMPT";

std::string clean_reply(std::string_view content) {
  std::string_view s = content;
  while (s.substr(0, 7) == "```json") s.remove_prefix(7);
  while (s.substr(0, 3) == "```") s.remove_prefix(3);
  while (s.size() >= 3 && s.substr(s.size() - 3) == "```") s.remove_suffix(3);
  return std::string(unicode::trim(s));
}

Result<std::vector<ExtractedDecision>> parse_decisions(std::string_view text) {
  // The strict parser rejects the whole reply on any bad element. An absent or null reasoning
  // field leaves the default.
  TW_ASSIGN_OR_RETURN(nlohmann::json value, net::parse_strict_json(text));
  if (!value.is_array()) return net::invalid_type(value, "a sequence");
  std::vector<ExtractedDecision> out;
  for (const nlohmann::json& el : value) {
    if (!el.is_object()) return net::invalid_type(el, "struct ExtractedDecision");
    ExtractedDecision d;
    auto decision = el.find("decision");
    if (decision == el.end()) return Error(ErrorCode::kParse, "missing field `decision`");
    if (!decision->is_string()) return net::invalid_type(*decision, "a string");
    d.decision = decision->get<std::string>();
    if (auto reasoning = el.find("reasoning"); reasoning != el.end() && !reasoning->is_null()) {
      if (!reasoning->is_string()) return net::invalid_type(*reasoning, "a string");
      d.reasoning = reasoning->get<std::string>();
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<double> edge_confidence(const Result<llm::CausalJudgment>& judged) {
  // A failed judgment, or a confidence that is NaN or infinite, gets 0.5 instead of dropping the
  // decision. The isfinite test comes first because NaN would pass the comparison below.
  if (!judged.ok() || !std::isfinite(judged->confidence)) return 0.5;
  const double c = judged->confidence;
  if (c < kMinJudgedConfidence) return std::nullopt;
  // A confidence at or above the minimum is clamped, so 1.3 is stored as 1.0.
  return std::clamp(c, 0.0, 1.0);
}

ReasoningStats extract_decisions(const store::CausalStore& store,
                                 const session::ParsedSession& session,
                                 const llm::LlmConfig& config, uint64_t max_messages) {
  ReasoningStats stats;
  const size_t take = static_cast<size_t>(
      std::min<uint64_t>(max_messages, session.assistant_messages.size()));
  const std::vector<std::string> messages(session.assistant_messages.begin(),
                                          session.assistant_messages.begin() +
                                              static_cast<std::ptrdiff_t>(take));
  stats.messages_scanned = messages.size();
  if (messages.empty()) return stats;

  const net::HttpClient client(std::chrono::seconds(llm::http_timeout_secs()));
  std::string_view api = config.api;
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  const std::string url = fmt::format("{}/chat/completions", api);

  for (const std::string& message : messages) {
    // Short messages are skipped without counting an LLM call.
    if (message.size() < session::kMinAssistantTextBytes) continue;
    ++stats.llm_calls;
    auto content = request(client, url, config, message);
    if (!content.ok()) {
      log::warn(kLogTarget, fmt::format("LLM extraction failed: {}", content.error().to_string()));
      ++stats.llm_errors;
      continue;
    }
    auto decisions = parse_decisions(clean_reply(*content));
    // A reply that fails to parse, or an empty list, counts neither as an error nor as a message
    // with decisions.
    if (!decisions.ok() || decisions->empty()) continue;
    ++stats.messages_with_decisions;
    for (const ExtractedDecision& d : *decisions) {
      ++stats.decisions_extracted;
      const std::optional<double> confidence =
          edge_confidence(llm::judge_lesson(config, d.decision, d.reasoning));
      // Decisions below the minimum confidence are counted as extracted but not recorded.
      if (!confidence) continue;
      auto written = store::record_decision_full(store, d.decision, d.reasoning, "caused",
                                                 *confidence, "reasoning", "llm_inferred",
                                                 clock::now_unix(), std::nullopt, std::nullopt,
                                                 std::nullopt);
      if (written.ok()) {
        ++stats.edges_inserted;
      } else {
        log::warn(kLogTarget, fmt::format("Insert failed: {}", written.error().to_string()));
      }
    }
  }
  return stats;
}

}  // namespace tarnwick::reasoning_extractor
