// Where the engine's log lines go: the program's log, plus a few "[viewer-ui] " lines on standard
// error (listener and tunnel errors, the proxy's traffic line).
#pragma once

#include <string_view>

#include "store/log.h"

namespace zerny::session {

using store::append_log_line;

// Writes "[viewer-ui] " + text + "\n" to standard error in one write.
void stderr_line(std::string_view text);

} // namespace zerny::session
