// The desktop program's start: controller, application, windows, tray, links, event loop.
#pragma once

#include "common/error.h"

namespace zerny::shell {

// Returns only when the application cannot be built (no display, for one); otherwise the process
// ends from inside the event loop with the status of the exit request (0), or with 0 after handing
// its command line to the copy already running.
Status run_viewer_app(int argc, char** argv);

}  // namespace zerny::shell
