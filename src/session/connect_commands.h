// The connect commands: connect_viewer (a pairing code), connect_recent_viewer (a remembered host),
// and run_connect_command, their shared body (also the invitation link's connect task).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "session/controller.h"
#include "session/viewer_status.h"
#include "session/window_system.h"

namespace zerny::session {

// Connects and, unless `open_window` is false or `windows` is null (a program without windows),
// opens the remote window. Failure: one error whose single message is the whole chain joined by ": ".
asio::awaitable<Result<ViewerStatus>> run_connect_command(WindowSystem* windows, ViewerController controller,
                                                          std::string pairing_code,
                                                          std::optional<std::uint16_t> preferred_port,
                                                          std::optional<std::string> display_name, bool open_window);

// Command bodies: the reply is the status record (a page gets serialize_viewer_status of it), or the
// failure text.
asio::awaitable<Result<ViewerStatus>> connect_viewer(WindowSystem* windows, ViewerController controller,
                                                     std::string pairing_code,
                                                     std::optional<std::uint16_t> preferred_port,
                                                     std::optional<bool> auto_open_remote);
asio::awaitable<Result<ViewerStatus>> connect_recent_viewer(WindowSystem* windows, ViewerController controller,
                                                            std::string host_node_id);

} // namespace zerny::session
