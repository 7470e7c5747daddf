// The path watcher: looks at the network path of a session's connection every few seconds, logs each
// change, shows the path in the session's status and records its kind in the host's recent entry.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "session/session_tasks.h"

namespace zerny::session {

// "{kind} ({detail})", or "未知(路径尚未建立)" when no path is selected yet.
std::string transport_path_text(const std::optional<std::pair<std::string, std::string>>& path);

// One look at the path; what the watcher does every period.
void check_transport_path(TunnelContext& tunnel, const SharedViewerStatus& status);

// The task itself, watch_transport_path (session_tasks.h), makes this check every period.

}  // namespace zerny::session
