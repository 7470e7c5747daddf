// What the connect commands need of the application: opening the remote window for the active host.
// The window code implements it; a program without windows passes none.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace zerny::session {

class ViewerController;

class RemoteWindowOpener {
public:
    virtual ~RemoteWindowOpener() = default;
    // Opens, or points and raises, the remote window for the controller's active host; with
    // `prompt_recent` the page offers to keep the host in the recent list. May be called from any
    // run-time thread; an implementation hops to its window thread itself.
    virtual asio::awaitable<Status> open_remote_window(ViewerController& controller, bool prompt_recent) = 0;
};

} // namespace zerny::session
