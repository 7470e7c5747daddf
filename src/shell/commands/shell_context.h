// What the command bodies, the close rule and the invitation links share: the controller, the
// shell's windows and events, the engine's run time and the download registry. The desktop program
// builds one at start and keeps it for the whole run; tests build one over recording fakes.
#pragma once

#include <asio/any_io_executor.hpp>

#include <functional>
#include <string>

#include "common/error.h"
#include "session/controller.h"
#include "session/window_system.h"

namespace zerny::shell {

struct ShellContext {
    // Copies share the managed controller's slots, so a task may hold its own.
    session::ViewerController controller;
    // The windows and the pages' events; callable from any thread.
    session::WindowSystem* windows = nullptr;
    // The asynchronous run time: the five asynchronous commands and the link connect task run here.
    asio::any_io_executor executor;
    // Flags the download with that id for cancelling, or answers the registry's failure text.
    // Empty: there is no registry yet, which answers as an empty one does.
    std::function<Status(std::string id)> cancel_download;
};

}  // namespace zerny::shell
