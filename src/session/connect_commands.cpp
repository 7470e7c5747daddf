/*
 * Connect commands funnel into run_connect_command, which runs connect_host and then does what
 * only a command does: naming a newly remembered host and opening the remote window.
 * connect_viewer takes a pairing code from its caller, while connect_recent_viewer first loads a
 * remembered host's stored code and port. Each returns the controller's status or an error whose
 * text is the whole failure chain.
 */
#include "session/connect_commands.h"

#include <algorithm>
#include <vector>

#include "session/connect_sequence.h"
#include "session/engine_log.h"
#include "session/remote_window.h"
#include "store/preferences.h"
#include "store/recent_connections.h"

namespace zerny::session {

asio::awaitable<Result<ViewerStatus>> run_connect_command(WindowSystem* windows, ViewerController controller,
                                                          std::string pairing_code,
                                                          std::optional<std::uint16_t> preferred_port,
                                                          std::optional<std::string> display_name, bool open_window) {
    // Known hosts are read before connecting, since the connect sequence remembers the host and it
    // would otherwise always look known afterwards.
    std::vector<std::string> known_hosts;
    for (const auto& entry : store::load_viewer_preferences().recent_connections)
        known_hosts.push_back(entry.host_node_id);

    auto outcome = co_await connect_host(controller, std::move(pairing_code), preferred_port);
    if (!outcome.result) {
        // On failure the attempt's status is taken off the controller, and the error is flattened
        // to one message that is logged and returned.
        controller.clear_attempt_status(outcome.attempt_status);
        std::string text = outcome.result.error().text();
        append_log_line("connect_command_failed error=" + text);
        co_return Error(std::move(text));
    }

    const ViewerStatus& connected = outcome.result.value();
    // True only for a host missing from the list read before the connect; a status without a host
    // identity gives false.
    const bool prompt_recent =
        connected.hostNodeId &&
        std::find(known_hosts.begin(), known_hosts.end(), *connected.hostNodeId) == known_hosts.end();
    if (prompt_recent && display_name)
        (void)store::rename_stored_recent_connection(*connected.hostNodeId, *display_name);

    if (open_window && windows) {
        auto opened = open_remote_window_for_active_host(controller, *windows, prompt_recent);
        // A window that fails to open does not fail the command either: a ready notice carries the
        // error text and the status is still returned.
        if (!opened) {
            controller.set_ready_notice("远程访问窗口未能自动打开：" + opened.error().text() +
                                        "。可点击“打开远程页”重试。");
        }
    }
    co_return controller.current_status();
}

asio::awaitable<Result<ViewerStatus>> connect_viewer(WindowSystem* windows, ViewerController controller,
                                                     std::string pairing_code,
                                                     std::optional<std::uint16_t> preferred_port,
                                                     std::optional<bool> auto_open_remote) {
    // An unset auto_open_remote means the window opens; no display name is given.
    co_return co_await run_connect_command(windows, std::move(controller), std::move(pairing_code), preferred_port,
                                           std::nullopt, auto_open_remote.value_or(true));
}

asio::awaitable<Result<ViewerStatus>> connect_recent_viewer(WindowSystem* windows, ViewerController controller,
                                                            std::string host_node_id) {
    auto code = store::load_quick_connect_code(host_node_id);
    // A host without a stored code fails before any attempt begins, with the store's message text.
    if (!code) co_return Error(code.error().text());
    co_return co_await run_connect_command(windows, std::move(controller), std::move(code->pairing_code),
                                           code->last_port, std::nullopt, true);
}

} // namespace zerny::session
