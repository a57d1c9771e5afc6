/*
 * Exposes a vendored script linked into the binary. The assembler block places the file's bytes
 * between two hidden symbols, and the accessor measures the span between those labels. The
 * integrity string comes from a build definition.
 */
#include "cli/commands/misc/vis_network.hpp"

// The vendored file is assembled into read-only data of this object as it is.
__asm__(
    ".pushsection .rodata.tw_vis_network,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl tw_vis_network_js_begin\n"
    ".hidden tw_vis_network_js_begin\n"
    "tw_vis_network_js_begin:\n"
    ".incbin \"" TW_VIS_NETWORK_JS "\"\n"
    ".globl tw_vis_network_js_end\n"
    ".hidden tw_vis_network_js_end\n"
    "tw_vis_network_js_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char tw_vis_network_js_begin[];
extern "C" const char tw_vis_network_js_end[];

namespace tarnwick::cli::commands::misc {

std::string_view vis_network_js() {
  // The length stops at the end label, so the zero byte emitted after it is not part of the view,
  // which holds exactly the file's bytes.
  return std::string_view(tw_vis_network_js_begin,
                          static_cast<size_t>(tw_vis_network_js_end - tw_vis_network_js_begin));
}

std::string_view vis_network_sha384() { return TW_VIS_NETWORK_SHA384; }

}  // namespace tarnwick::cli::commands::misc
