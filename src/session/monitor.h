// The connection monitor: notices when a session's connection ends, shows the loss in the
// session's status and restores the connection by itself, retrying until it succeeds or the
// session ends.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "common/error.h"
#include "session/session_tasks.h"
#include "session/viewer_status.h"

namespace zerny::session {

// The task itself is monitor_connection (session_tasks.h).

// The status rows the monitor writes.
void apply_connection_lost(ViewerStatus& s);
void apply_reconnect_failed(ViewerStatus& s, const std::string& error_message);
void apply_connection_restored(ViewerStatus& s);

}  // namespace zerny::session
