/*
 * Bodies of page commands that need more than one call: the application info object, the
 * preferences-changed broadcast, host disconnects that also decide whether "remote" stays visible,
 * and revealing a download in the file manager. Each takes the window system or controller it acts
 * on as a parameter and keeps no state of its own.
 */
#include "shell/commands/command_bodies.h"

#include <algorithm>
#include <filesystem>

#include "common/version.h"
#include "platform/webview/desktop_services.h"
#include "session/remote_window.h"

namespace zerny::shell {

nlohmann::ordered_json viewer_app_info_json() {
    nlohmann::ordered_json info;
    info["name"] = app_name;
    info["version"] = kProductVersion;
    return info;
}

void announce_preferences_changed(session::WindowSystem& windows) {
    (void)windows.emit_event(event_preferences_changed, nullptr);
}

std::vector<session::ViewerStatus> disconnect_viewer_host(session::WindowSystem& windows,
                                                          session::ViewerController& controller,
                                                          const std::string& host_node_id) {
    controller.disconnect_host(host_node_id);
    // The sessions are read after the disconnect, so the host just removed no longer keeps
    // "remote" open; with no sessions at all, any_of is false and the window is hidden.
    auto left = controller.sessions();
    const bool any_live = std::any_of(left.begin(), left.end(), [](const session::ViewerStatus& s) {
        return s.phase == "connected" || s.phase == "reconnecting";
    });
    // "remote" may never have been opened; hiding it then fails, which is as good as done.
    if (!any_live) (void)windows.hide(session::remote_window_label);
    return left;
}

Status disconnect_all_viewer_hosts(session::WindowSystem& windows, session::ViewerController& controller,
                                   std::string_view window_label) {
    // The label is checked before anything is disconnected, so a call from another window changes
    // nothing.
    if (window_label != session::remote_window_label) return Error("只能从远程窗口断开全部连接");
    controller.disconnect_all();
    return windows.hide(window_label);
}

Status open_download_folder(const std::string& path) {
    // A path with a NUL byte cannot name a file: the system would silently read a shorter one.
    std::filesystem::path file(path);
    if (path.find('\0') != std::string::npos || !file.is_absolute()) return Error("下载文件路径无效");
    auto shown = platform::webview::reveal_in_file_manager(file.lexically_normal());
    if (!shown) return Error("无法打开下载文件夹：" + shown.error().text());
    return {};
}

}  // namespace zerny::shell
