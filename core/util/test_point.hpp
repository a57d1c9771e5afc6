// Named places in the program's own work where a test may act, to show what an interruption
// there leaves (it may end the process by a signal, say). With no hook set a place costs one
// atomic load. Safe from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace tarnwick::util {

using TestPointHook = std::function<void(std::string_view place)>;

// Installs `hook` for every place of the process (an empty one removes it). Tests only.
void set_test_point_hook_for_testing(TestPointHook hook);

// Calls the installed hook, if any, with `place`.
void test_point(std::string_view place);

}  // namespace tarnwick::util
