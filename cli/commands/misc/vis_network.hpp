// The graph-drawing script the wiki page carries inline: a pinned vis-network build, embedded
// into the program at build time. Read-only data.
#pragma once

#include <string_view>

namespace tarnwick::cli::commands::misc {

// The whole script, byte for byte as vendored.
std::string_view vis_network_js();
// Its SHA-384 in Subresource Integrity form ("sha384-" and base64), as recorded beside it.
std::string_view vis_network_sha384();

}  // namespace tarnwick::cli::commands::misc
