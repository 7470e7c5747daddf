#include "session/monitor.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <limits>

#include "store/log.h"

namespace zerny::session {

using namespace asio::experimental::awaitable_operators;

void apply_connection_lost(ViewerStatus& s) {
    s.phase = "reconnecting";
    s.phaseLabel = "正在恢复连接";
    s.message = "远程连接已中断，正在自动恢复。";
    s.detail = "正在重新连接远程显微镜，请稍候。";
    s.error.reset();
}

void apply_reconnect_failed(ViewerStatus& s, const std::string& error_message) {
    s.detail = "恢复连接失败：" + error_message + "，将继续重试。";
    s.error = error_message;
}

void apply_connection_restored(ViewerStatus& s) {
    s.phase = "connected";
    s.phaseLabel = "已连接";
    s.message = "远程访问已恢复。";
    s.detail = "远程连接已自动恢复，可以继续使用。";
    s.error.reset();
    if (s.reconnectCount < std::numeric_limits<std::uint32_t>::max()) ++s.reconnectCount;
    s.lastHealthCheck = unix_now_seconds();
}

namespace {

// Waits `d`; false when the session was cancelled first (or meanwhile).
asio::awaitable<bool> pause_unless_cancelled(const CancelSignal& cancel, std::chrono::nanoseconds d) {
    auto woke = co_await (cancel.wait() || sleep_for(d));
    co_return woke.index() == 1 && !cancel.fired();
}

// One restore: dial, authenticate on a new stream, check the host's web service.
asio::awaitable<Status> reconnect_once(const SharedEndpoint& endpoint, const SharedTunnel& tunnel,
                                       const SessionTiming& timing) {
    if (auto dialled = co_await connect_transport(tunnel, endpoint, timing); !dialled)
        co_return std::move(dialled).error();
    auto stream = co_await open_authenticated_stream(tunnel, endpoint, timing, timing.auth_bound);
    if (!stream) co_return std::move(stream).error();
    co_return co_await check_host_health(tunnel, stream.value(), timing);
    // The stream is released here, as it goes out of scope.
}

}  // namespace

asio::awaitable<void> monitor_connection(SharedEndpoint endpoint, SharedTunnel tunnel, SharedViewerStatus status,
                                         CancelSignal cancel, SessionTiming timing) {
    const std::string& host = tunnel->host_node_id();
    bool slot_was_empty = false;
    for (;;) {
        // Watch whatever the slot holds.
        auto entry = tunnel->current_connection();
        if (!entry) {
            // Someone else emptied the slot (a tunnel task whose stream failed). If nobody has filled
            // it again by the next look, the session is lost and the monitor restores it.
            if (!slot_was_empty) {
                slot_was_empty = true;
                if (!co_await pause_unless_cancelled(cancel, timing.monitor_empty_poll)) co_return;
                continue;
            }
        } else {
            slot_was_empty = false;
            auto woke = co_await (cancel.wait() || entry->connection.closed());
            if (woke.index() == 0) co_return;
            // A disconnect fires the signal before it closes the connection: no loss to report.
            if (cancel.fired()) co_return;
            // Only our connection is thrown away; one that a tunnel task has meanwhile put in its
            // place is watched instead.
            if (!tunnel->clear_connection_if(entry->connection) && tunnel->current_connection()) continue;
        }
        slot_was_empty = false;

        store::append_log_line("connection_lost host_node_id=" + host + " action=reconnect");
        status->update(apply_connection_lost);

        for (;;) {
            if (!co_await pause_unless_cancelled(cancel, timing.redial_pause)) co_return;
            auto restored = co_await reconnect_once(endpoint, tunnel, timing);
            if (restored) {
                status->update([&](ViewerStatus& s) {
                    apply_connection_restored(s);
                    store::append_log_line("connection_restored host_node_id=" + host +
                                           " reconnect_count=" + std::to_string(s.reconnectCount));
                });
                break;
            }
            const std::string message = restored.error().outermost();
            status->update([&](ViewerStatus& s) {
                apply_reconnect_failed(s, message);
                store::append_log_line("reconnect_failed host_node_id=" + host + " error=" + message);
            });
        }
    }
}

}  // namespace zerny::session
