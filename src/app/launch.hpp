#pragma once
// Running a launch plan: the device listing, the browser host, and the
// hand-over to the self-test or the desktop window where this build has them.

#include <iosfwd>

#include "app/cli.hpp"

namespace vk {

/// Carries out the plan and returns the exit status. Prints to `out` and
/// `err`. Blocks while the server runs (until Ctrl+C).
int run_launch(const LaunchPlan& plan, std::ostream& out, std::ostream& err);

}  // namespace vk
