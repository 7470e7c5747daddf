// Placeholder for the program's commands and links while they are not in the build: the pages get
// a rejection for every command, the close rule hides the window, and links are not handled.
#pragma once

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "session/controller.h"
#include "session/window_system.h"
#include "shell/shell_host.h"

namespace zerny::shell {

// Shared by the command, close and link handlers; host and windows are not owned and start null,
// and the quit command dereferences host, so it must be set first.
struct ShellContext {
    session::ViewerController controller;
    ShellHost* host = nullptr;
    session::WindowSystem* windows = nullptr;
    asio::any_io_executor executor;
    std::function<void(std::function<void()>)> run_on_gui;
    std::function<Status(std::string id)> cancel_download;
};

inline std::string unknown_command_message(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

// Answers only the two commands it knows and returns true; for any other it returns false without
// calling reply, leaving the rejection to the caller.
inline bool dispatch_viewer_command(ShellContext& context, std::string_view, std::string_view command,
                                    const nlohmann::json&, CommandReply reply) {
    if (command == "get_viewer_app_info") {
        reply.resolve({{"name", "Zerny Viewer"}, {"version", "0.1.8"}});
        return true;
    }
    if (command == "quit_app") {
        // Sessions close and the page gets its answer before the event loop ends, since
        // exit_program does not await running tasks.
        context.controller.disconnect_all();
        reply.resolve(nullptr);
        context.host->exit_program(0);
        return true;
    }
    return false;
}

// While sessions are open the remote window stays up and the pages get an event to decide;
// otherwise the window is hidden.
inline Status close_window(ShellHost& host, const session::ViewerController& controller, std::string_view label) {
    if (label == "remote" && !controller.sessions().empty())
        return host.emit_event("viewer-remote-close-requested", nullptr);
    return host.hide_window(label);
}

inline void show_main_window(ShellHost& host) { (void)host.show_window(main_window_label); }

inline void handle_deep_link_arguments(ShellContext&, const std::vector<std::string>&) {}

// The second launch's arguments are ignored; only the main window comes forward.
inline void handle_second_instance(ShellContext& context, const std::vector<std::string>&) {
    show_main_window(*context.host);
}

inline Status register_deep_link_scheme() { return {}; }

}  // namespace zerny::shell
