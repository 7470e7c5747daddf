// The remote window "remote": the embedded page "remote.html" that frames the chosen host's local
// proxy, one tab per connected host. Opening it for a host either creates the window or points the
// existing one at that host and brings it to the front.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "session/window_system.h"

namespace zerny::session {

class ViewerController;

inline constexpr std::string_view remote_window_label = "remote";

// application/x-www-form-urlencoded byte serialisation: ASCII letters, digits and "*-._" kept, a
// blank as '+', every other byte as '%' and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

// "remote.html?hostNodeId={}&promptRecent={0|1}".
std::string remote_page_address(std::string_view host_node_id, bool prompt_recent);

// The start of every remote page address that shows this host, "remote.html?hostNodeId={}&" (the
// page names the host its frame shows there).
std::string remote_page_prefix(std::string_view host_node_id);

// The host's name as the program shows it (its saved name, else its short id), read when asked: the
// window's page names its host this way.
std::function<std::string()> remote_page_host_name(std::string_view host_node_id);

// The host of each of the controller's sessions by its local proxy's port, with the remote page
// that shows it again (never offering the recent-list prompt).
HostOfPort remote_page_hosts(const ViewerController& controller);

// The remote page's address `page` again, asking nothing ("promptRecent" "0"): the page that gives
// the window its page back. Any other page as it is.
std::string remote_page_again(std::string_view page);

// The attributes of a newly created remote window for this host; its frames' hosts from `hosts`.
WindowOptions remote_window_options(std::string_view host_node_id, bool prompt_recent, HostOfPort hosts = {});

// Creates the window, or navigates, restores and focuses the existing one. No session check.
Status present_remote_window(WindowSystem& windows, std::string_view host_node_id, bool prompt_recent,
                             HostOfPort hosts = {});

// Opens the window for a host that has a session with a local proxy address.
Status show_remote_window(const ViewerController& controller, WindowSystem& windows,
                          std::string_view host_node_id, bool prompt_recent);

// Opens the window for the active host (the connect commands' way to the window). The shell answers
// each window call in place, so nothing here waits on the network.
Status open_remote_window_for_active_host(const ViewerController& controller, WindowSystem& windows,
                                          bool prompt_recent);

// Body of the page command `open_remote_window_for_host`: never offers the recent-list prompt.
Status open_remote_window_for_host(const ViewerController& controller, WindowSystem& windows,
                                   std::string_view host_node_id);

}  // namespace zerny::session
