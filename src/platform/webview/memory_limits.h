// The memory limit of the web view's processes.
#pragma once

#include <functional>

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// The memory limit of the web view's processes, derived from the machine's memory: sets the
// network process's and starts the program's own watch of it, which has each window that frames a
// host's page `give_way` (its page and web process go) when the network process holds too much;
// answers the web processes' settings for the web context (the caller frees them). Once, before
// the web context.
WebKitMemoryPressureSettings* limit_process_memory(App::Impl& app, std::function<void(Window&)> give_way);
// Whether the network process, when last looked at, held more than its own work takes: pages' data.
bool network_process_holds_page_memory(const App::Impl& app);
// A view's load started or committed, or its web process ended: the watch looks for the processes again.
void web_processes_may_have_changed(App::Impl& app);
// Whether a web process that just ended was ended by the watch for its memory.
bool web_process_ended_for_memory(const App::Impl& app);

}  // namespace zerny::platform::webview
