#include "cli/run.hpp"

#include <csignal>
#include <exception>
#include <iostream>
#include <mutex>

#include "cli/commands/config_cmds.hpp"
#include "cli/commands/misc/dispatch.hpp"
#include "core/util/interrupt_cleanup.hpp"
#include "core/util/log.hpp"
#include "core/util/terminal_text.hpp"

namespace tarnwick::cli {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // A reader that goes away (`tarnwick getconfig | head -1`) ends the process quietly.
  std::signal(SIGPIPE, SIG_DFL);
  static std::once_flag logger_once;
  std::call_once(logger_once, [] { log::init(); });
  // What a command makes for itself (a private copy, a staging folder) goes with it when a signal
  // ends it.
  const util::InterruptCleanup cleanup;

  try {
    if (!args.empty()) {
      const std::string& word = args.front();
      if (word == "setconfig") return setconfig(Args(args.begin() + 1, args.end()), out, err);
      if (word == "getconfig") return getconfig(out);
      if (word == "config-path") return config_path(out);
    }
    CommandResult result = commands::misc::dispatch(args, out, err);
    if (!result.ok()) {
      // Errors may quote stored or outside text (a transcript, a server's answer).
      err << terminal_text::visible(result.error().to_string()) << "\n";
      err.flush();
      return 1;
    }
    return *result;
  } catch (const std::exception& e) {
    err << "internal error: " << terminal_text::visible(e.what()) << "\n";
    return 1;
  } catch (...) {
    err << "internal error\n";
    return 1;
  }
}

int run(const std::vector<std::string>& args) {
  const int code = run(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}

}  // namespace tarnwick::cli
