// The session's background tasks besides the local proxy. The connect sequence starts them with
// these exact signatures; each one ends when `cancel` fires (or when its task handle is aborted).
#pragma once

#include <asio/awaitable.hpp>

#include "session/async.h"
#include "session/timing.h"
#include "session/tunnel.h"
#include "session/viewer_status.h"

namespace zerny::session {

// Hears the host's LAN beacon on UDP 11234 and adds its direct address to the tunnel's host address
// (beacon.cpp). Started in the "initializing" stage, before the dial.
asio::awaitable<void> listen_lan_beacon(SharedTunnel tunnel, CancelSignal cancel, SessionTiming timing,
                                        asio::any_io_executor beacon_thread = {});

// Looks at the connection's path every few seconds and shows it in the status (path_watcher.cpp).
asio::awaitable<void> watch_transport_path(SharedTunnel tunnel, SharedViewerStatus status, CancelSignal cancel,
                                           SessionTiming timing);

// Notices a lost connection and restores it (monitor.cpp).
asio::awaitable<void> monitor_connection(SharedEndpoint endpoint, SharedTunnel tunnel, SharedViewerStatus status,
                                         CancelSignal cancel, SessionTiming timing);

} // namespace zerny::session
