/*
 * Builds the remote page's addresses and window options, and opens the single window labelled
 * "remote". show_remote_window first checks that the host has a session with a proxy address.
 * present_remote_window then either creates and maximizes the window or navigates and raises the
 * existing one. remote_page_hosts gives the window a lookup from a proxy port to the host it
 * serves. remote_page_again gives the address that brings the page back without the recent-list
 * prompt.
 */
#include "session/remote_window.h"

#include "common/ids.h"
#include "session/controller.h"
#include "store/log.h"
#include "store/preferences.h"

namespace zerny::session {

std::string form_urlencode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Reading bytes as unsigned char keeps those above 0x7F positive, so c >> 4 stays within 0..15
    // as an index into hex; for example "a b/" becomes "a+b%2F".
    for (unsigned char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '*' || c == '-' || c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string remote_page_prefix(std::string_view host_node_id) {
    // The trailing '&' lets callers append more query parameters, as remote_page_address does with
    // promptRecent.
    return "remote.html?hostNodeId=" + form_urlencode(host_node_id) + "&";
}

std::string remote_page_address(std::string_view host_node_id, bool prompt_recent) {
    return remote_page_prefix(host_node_id) + "promptRecent=" + (prompt_recent ? "1" : "0");
}

std::function<std::string()> remote_page_host_name(std::string_view host_node_id) {
    // The host id is copied into the function, and the recent list is read each time it is called,
    // not when it is made, so a later rename shows.
    return [host = std::string(host_node_id)] {
        for (const auto& recent : store::load_viewer_preferences().recent_connections)
            if (recent.host_node_id == host && !recent.display_name.empty()) return recent.display_name;
        // Used when no recent entry for this host has a non-empty name.
        return abbreviate_id(host);
    };
}

// A copy of the controller shares its sessions.
HostOfPort remote_page_hosts(const ViewerController& controller) {
    return [controller](int port) -> std::optional<HostOfPage> {
        // A session matches only if its proxyUrl is exactly this text; the first match wins, and a
        // port with no match gives nullopt.
        const std::string address = "http://127.0.0.1:" + std::to_string(port);
        for (const auto& status : controller.sessions())
            if (status.hostNodeId && status.proxyUrl == address)
                return HostOfPage{*status.hostNodeId, remote_page_host_name(*status.hostNodeId),
                                  remote_page_address(*status.hostNodeId, false)};
        return std::nullopt;
    };
}

std::string remote_page_again(std::string_view page) {
    constexpr std::string_view head = "remote.html?hostNodeId=";
    if (!page.starts_with(head)) return std::string(page);
    std::string_view id = page.substr(head.size());
    // The id is kept as it stands in the address, still encoded, up to the first '&' or the end.
    // Every other parameter is dropped, so "remote.html?hostNodeId=ab&promptRecent=1" becomes
    // "remote.html?hostNodeId=ab&promptRecent=0".
    id = id.substr(0, id.find('&'));
    return std::string(head) + std::string(id) + "&promptRecent=0";
}

WindowOptions remote_window_options(std::string_view host_node_id, bool prompt_recent, HostOfPort hosts) {
    WindowOptions o;
    o.label = std::string(remote_window_label);
    o.page = remote_page_address(host_node_id, prompt_recent);
    o.title = "Zerny Viewer - " + abbreviate_id(host_node_id);
    // The window opens at 1440x960 inside and cannot be shrunk below 1024x720.
    o.inner_width = 1440;
    o.inner_height = 960;
    o.min_inner_width = 1024;
    o.min_inner_height = 720;
    o.resizable = true;
    o.maximizable = true;
    o.visible = true;
    o.decorations = false;  // the page draws its own title bar
    o.centered = true;
    o.download_handler = true;
    o.page_host = std::move(hosts);
    o.page_again = remote_page_again;
    return o;
}

Status present_remote_window(WindowSystem& windows, std::string_view host_node_id, bool prompt_recent,
                             HostOfPort hosts) {
    const std::string page = remote_page_address(host_node_id, prompt_recent);
    if (!windows.has_window(remote_window_label)) {
        auto created = windows.create_window(remote_window_options(host_node_id, prompt_recent, std::move(hosts)));
        // A failed creation returns before any maximize is tried.
        if (!created) return std::move(created).error().context("创建远程访问窗口失败");
        if (auto s = windows.maximize(remote_window_label); !s) {
            return std::move(s).error().context("最大化远程访问窗口失败");
        }
        return {};
    }
    // Reusing the window: the page reloads for the new host, the title stays as it was.
    if (auto s = windows.navigate(remote_window_label, page); !s) {
        // A failed navigation is only logged; the window is still raised and the call reports
        // success.
        store::append_log_line("remote_window_navigate_failed host_node_id=" + std::string(host_node_id) +
                        " error=" + s.error().text());
    }
    // Each of these may fail on its own (a window manager that refuses one); the rest still count.
    (void)windows.unminimize(remote_window_label);
    (void)windows.show(remote_window_label);
    (void)windows.center(remote_window_label);
    (void)windows.maximize(remote_window_label);
    (void)windows.focus(remote_window_label);
    return {};
}

Status show_remote_window(const ViewerController& controller, WindowSystem& windows,
                          std::string_view host_node_id, bool prompt_recent) {
    auto status = controller.session_status(std::string(host_node_id));
    if (!status) return std::move(status).error();
    // Without a proxy address there is nothing for the page to frame, so no window is touched.
    if (!status->proxyUrl) return Error("该主机没有可用的本地访问地址");
    return present_remote_window(windows, host_node_id, prompt_recent, remote_page_hosts(controller));
}

Status open_remote_window_for_active_host(const ViewerController& controller, WindowSystem& windows,
                                          bool prompt_recent) {
    auto host = controller.active_host();
    // Nothing is opened until some host is active.
    if (!host) return Error("尚未连接到任何主机");
    return show_remote_window(controller, windows, *host, prompt_recent);
}

Status open_remote_window_for_host(const ViewerController& controller, WindowSystem& windows,
                                   std::string_view host_node_id) {
    return show_remote_window(controller, windows, host_node_id, false);
}

}  // namespace zerny::session
