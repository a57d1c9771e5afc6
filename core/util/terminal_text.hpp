// Stored or outside text made safe to print on a terminal: bytes that would steer the terminal
// (retitle it, clear it, move the cursor) are shown as visible escapes. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::terminal_text {

// `text` with each C0 control other than tab and line feed, and DEL, written as \xNN (ESC as
// \x1b), each C1 control (U+0080..U+009F, the bytes C2 80..C2 9F) as \u0080..\u009f, and each
// byte that belongs to no well-formed UTF-8 sequence as \xNN. Everything else, backslashes
// included, is kept byte for byte. For human-readable output only: never for JSON or files.
std::string visible(std::string_view text);

}  // namespace tarnwick::terminal_text
