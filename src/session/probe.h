// The session probe: does this host's live session still reach the remote microscope's web service
// right now? Used by the command `check_viewer_connection` and by the diagnostics run.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "common/error.h"
#include "session/viewer_status.h"

namespace zerny::session {

class ViewerController;

// Opens an authenticated stream on the session's own tunnel (dialling first when it has no usable
// connection), sends the health request and, when the reply is acceptable, stamps the session's
// record as freshly checked and answers a copy of it. A failure changes nothing in the record.
asio::awaitable<Result<ViewerStatus>> probe_session(const ViewerController& controller, std::string host_node_id);

// Body of the command `check_viewer_connection`: the status JSON, or the whole error chain as text.
asio::awaitable<Result<std::string>> check_viewer_connection(const ViewerController& controller,
                                                             std::string host_node_id);

}  // namespace zerny::session
