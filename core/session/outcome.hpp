// How each file parser judges a tool's output text: "error" or "success". Pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarnwick::session {

// "error" when the lower-cased text holds error, failed, traceback, exception, panic or denied.
std::string_view claude_outcome(std::string_view output);
// As Claude Code's, with "command not found" in place of panic.
std::string_view kimi_outcome(std::string_view output);
// The first rule that applies: an output that is a JSON object whose "metadata" holds a numeric
// "exit_code" (what Codex writes for its shell tools) is a success when that code is 0, else an
// error; "Process exited with code 0" is a success; "exited with non-zero", or "exited with code"
// without "code 0", an error; then the lower-cased words error, traceback and panic.
std::string_view codex_outcome(std::string_view output);

// The text a tool result value stands for: a string as it is, an array's string elements joined
// by blanks (other elements left out), anything else as compact JSON.
std::string result_text(const nlohmann::json& value);

}  // namespace tarnwick::session
