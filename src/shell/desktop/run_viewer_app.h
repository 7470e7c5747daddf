// The desktop program's start: controller, application, windows, tray, links, event loop.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace zerny::shell {

// Returns only when the application cannot be built (no display, for one); otherwise the process
// ends from inside the event loop with the status of the exit request (0), or with 0 after handing
// its command line to the copy already running.
// `arguments`: the command line as given, the program path first.
Status run_viewer_app(std::vector<std::string> arguments);

// An invitation link carries a pairing code, and other local users can read a process's command
// line for as long as it runs: every argument the program takes for a link is overwritten in place,
// so the copy the program keeps is the only one left. The program's first step.
void blank_link_arguments(int argc, char** argv);

}  // namespace zerny::shell
