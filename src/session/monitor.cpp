// The connection monitor: notices when a session's connection ends, shows the loss in the
// session's status and restores the connection by itself, retrying until it succeeds or the
// session ends. The task itself is monitor_connection (session_tasks.h); the status rows it writes
// are with the others in viewer_status.h.
#include <asio/experimental/awaitable_operators.hpp>

#include "session/session_tasks.h"
#include "store/log.h"

namespace zerny::session {

using namespace asio::experimental::awaitable_operators;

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
