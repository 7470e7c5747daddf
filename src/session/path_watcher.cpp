#include "session/path_watcher.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "store/log.h"
#include "store/recent_connections.h"

namespace zerny::session {

using namespace asio::experimental::awaitable_operators;

std::string transport_path_text(const std::optional<std::pair<std::string, std::string>>& path) {
    if (!path) return "未知(路径尚未建立)";
    return path->first + " (" + path->second + ")";
}

void check_transport_path(TunnelContext& tunnel, const SharedViewerStatus& status) {
    auto entry = tunnel.current_connection();
    if (!entry) return;  // the monitor is restoring the connection
    const auto path = describe_transport_path(entry->connection);
    const std::string text = transport_path_text(path);

    // The recent list is written after both locks are released: it takes the configuration lock
    // and does file work, which must not stall the pages' status reads.
    std::optional<std::uint16_t> touch_port;
    tunnel.with_last_path([&](std::string& last) {
        if (last == text) return;
        last = text;
        store::append_log_line("transport_path host_node_id=" + tunnel.host_node_id() + " path=" + text);
        if (!path) return;  // the last known kind and detail stay shown
        status->update([&](ViewerStatus& s) {
            s.transportKind = path->first;
            s.transportDetail = path->second;
            touch_port = s.port;
        });
    });
    if (path && touch_port) {
        if (auto saved = store::touch_recent_connection(tunnel.host_node_id(), *touch_port, path->first); !saved)
            store::append_log_line("recent_connection_save_failed host_node_id=" + tunnel.host_node_id() +
                                   " error=" + saved.error().text());
    }
}

asio::awaitable<void> watch_transport_path(SharedTunnel tunnel, SharedViewerStatus status, CancelSignal cancel,
                                           SessionTiming timing) {
    for (;;) {
        auto woke = co_await (cancel.wait() || sleep_for(timing.path_check_period));
        if (woke.index() == 0 || cancel.fired()) co_return;
        check_transport_path(*tunnel, status);
    }
}

}  // namespace zerny::session
