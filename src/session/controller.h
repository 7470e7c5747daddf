// ViewerController: the program's one state object. It owns the live sessions (one per connected
// host), remembers the active host, and tracks the one connect attempt that may be running.
//
// Copies share every slot. Each slot has its own lock; where two are held together the order is
// attempt → attempt_status → a ViewerStatus, active_host → sessions, and sessions → a session's
// status or connection slot. No lock of the controller is held across a wait.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "session/async.h"
#include "session/timing.h"
#include "session/tunnel.h"
#include "session/viewer_status.h"

namespace zerny::session {

struct ConnectAttempt {
    CancelSignal cancel_signal;
    std::uint64_t attempt_number = 0;
};

// One connected host.
struct ViewerSession {
    SharedViewerStatus status_handle;
    CancelSignal cancel_signal;
    TaskHandle proxy_listener_task;
    TaskHandle path_watcher_task;
    TaskHandle monitor_task;
    TaskHandle beacon_task;
    SharedEndpoint endpoint;
    SharedTunnel tunnel;
};

// Fires the session's signal, closes its connection (code 1, "viewer disconnect") and aborts its
// four tasks. The tasks serving single browser connections end when their streams do.
void close_session(ViewerSession session);

// What a task working on one session needs of it (the probe, the remote window).
struct SessionRefs {
    SharedViewerStatus status;
    SharedEndpoint endpoint;
    SharedTunnel tunnel;
};

class ViewerController {
public:
    // Writes the "viewer_start" line. `executor` runs every session task (a pool's executor);
    // `data_path` runs the sessions' endpoints and their proxies' copy loops (a DataPathThread's
    // executor; none: `executor` does).
    explicit ViewerController(asio::any_io_executor executor, SessionTiming timing = {},
                              asio::any_io_executor data_path = {});

    // get_viewer_status: the attempt's record, else the active session's, else the idle record.
    ViewerStatus current_status() const;
    // get_viewer_sessions: a copy of every session's record, in the map's order.
    std::vector<ViewerStatus> sessions() const;
    SharedViewerStatus active_session() const;
    std::optional<ViewerStatus> active_session_status() const;
    SharedViewerStatus active_session_or_new() const;
    // A copy of the host's session record, or "该主机当前没有活动连接".
    Result<ViewerStatus> session_status(const std::string& host_node_id) const;
    std::optional<std::string> active_host() const;
    // The host's session parts, taken under the sessions lock, or nothing.
    std::optional<SessionRefs> session_refs(const std::string& host_node_id) const;

    // Empties attempt_status only while it holds this very record.
    void clear_attempt_status(const SharedViewerStatus& record);
    void set_ready_notice(const std::string& notice);
    bool cancel_connect();
    void disconnect_host(const std::string& host_node_id);
    void disconnect_all();

    std::string diagnostics_report(std::string_view version) const;
    Result<std::string> export_diagnostics(std::string_view version) const;

    // The slots of the connect sequence (connect_sequence.h). begin_attempt takes the next attempt
    // number and a new cancel signal, keeps them in the attempt slot and fires the signal of the
    // attempt that was there.
    ConnectAttempt begin_attempt();
    // Puts `record` in the attempt-status slot in place of whatever was there.
    void set_attempt_status(const SharedViewerStatus& record);
    // Empties the attempt slot while it still holds this attempt.
    void finish_attempt(std::uint64_t attempt_number);
    // Makes `session` the host's and the active one; a session the host had is closed.
    void register_session(const std::string& host_node_id, ViewerSession session);

    const SessionTiming& timing() const { return slots_->timing; }
    asio::any_io_executor executor() const { return slots_->executor; }
    asio::any_io_executor data_path_executor() const { return slots_->data_path; }

private:
    struct Slots {
        asio::any_io_executor executor;
        asio::any_io_executor data_path;
        SessionTiming timing;
        mutable std::mutex sessions_mutex;
        std::unordered_map<std::string, ViewerSession> sessions;
        mutable std::mutex active_host_mutex;
        std::optional<std::string> active_host;
        mutable std::mutex attempt_status_mutex;
        SharedViewerStatus attempt_status;
        mutable std::mutex attempt_mutex;
        std::optional<ConnectAttempt> attempt;
        std::atomic<std::uint64_t> next_attempt{1};
    };

    std::shared_ptr<Slots> slots_;
};

} // namespace zerny::session
