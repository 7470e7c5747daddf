// The bodies of the synchronous commands that do more than forward one call. All run on the GTK
// thread; each answers its result or one error text.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "session/controller.h"
#include "session/window_system.h"

namespace zerny::shell {

inline constexpr std::string_view app_name = "Zerny Viewer";

// The events the program sends to its pages.
inline constexpr std::string_view event_deep_link_start = "viewer-deep-link-start";
inline constexpr std::string_view event_deep_link_error = "viewer-deep-link-error";
inline constexpr std::string_view event_preferences_changed = "viewer-preferences-changed";
inline constexpr std::string_view event_remote_close_requested = "viewer-remote-close-requested";

// {"name":"Zerny Viewer","version":<kProductVersion>}
nlohmann::ordered_json viewer_app_info_json();

// Tells every page the settings or the recent list changed; a failure to send is ignored.
void announce_preferences_changed(session::WindowSystem& windows);

// Disconnects the host (an unknown id only writes the log line) and answers the sessions left; hides
// "remote" when none of them is connected or reconnecting.
std::vector<session::ViewerStatus> disconnect_viewer_host(session::WindowSystem& windows,
                                                          session::ViewerController& controller,
                                                          const std::string& host_node_id);

// Only from "remote": disconnects every host, then hides the calling window.
Status disconnect_all_viewer_hosts(session::WindowSystem& windows, session::ViewerController& controller,
                                   std::string_view window_label);

// Shows a finished download in the file manager; `path` must be absolute. The file is never opened.
Status open_download_folder(const std::string& path);

}  // namespace zerny::shell
