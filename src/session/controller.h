// ViewerController: the program's one state object. It owns the live sessions (one per connected
// host), remembers the active host, and tracks the one connect attempt that may be running.
//
// Copies share every slot. The slots are one state under one lock, so a change that touches
// several (a registration: the host's session and the active host) is one step; it is taken before
// a ViewerStatus (a session's, the attempt's) and a session's connection slot, and never held
// across a wait. A change of the sessions takes the watcher's lock before it (watch_sessions).
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <future>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "session/async.h"
#include "session/run_time.h"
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
    std::uint16_t proxy_port = 0;
    // The proxy's ports, held beside the listener task: a closed session lets them go only once
    // its pages have left every view (ViewerController::watch_sessions).
    std::shared_ptr<const void> proxy_ports;
};

// A session's local proxy, as the views that show hosts' pages need it.
struct ServedProxy {
    std::string host_node_id;
    std::uint16_t port = 0;
};
// Told every change of the sessions, in order: the proxies served now, and what to call once no
// view reaches anything but those any more (the ports of the sessions that ended are let go then).
// It must not wait: it is called while the sessions cannot change.
using SessionsWatcher = std::function<void(std::vector<ServedProxy> served, std::function<void()> in_force)>;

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
    // executor; none: `executor` does); `beacon` the LAN beacon socket's loop (a BeaconThread's;
    // none: the process's own, see listen_lan_beacon).
    explicit ViewerController(asio::any_io_executor executor, SessionTiming timing = {},
                              asio::any_io_executor data_path = {}, asio::any_io_executor beacon = {});
    // On the run time's pool, data path and beacon thread.
    explicit ViewerController(RunTime& run_time, SessionTiming timing = {});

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
    // Makes `session` the host's and the active one; a session the host had is closed. With a
    // watcher, returns once the views may reach the new proxy (or after timing().page_rules_limit).
    void register_session(const std::string& host_node_id, ViewerSession session);

    // The one watcher of the sessions (watch_sessions' SessionsWatcher); it is told the proxies
    // served at once. Without one, an ended session's ports are let go as it closes.
    void watch_sessions(SessionsWatcher watcher);

    const SessionTiming& timing() const { return slots_->timing; }
    asio::any_io_executor executor() const { return slots_->executor; }
    asio::any_io_executor data_path_executor() const { return slots_->data_path; }
    asio::any_io_executor beacon_executor() const { return slots_->beacon; }

private:
    struct Slots {
        asio::any_io_executor executor;
        asio::any_io_executor data_path;
        asio::any_io_executor beacon;
        SessionTiming timing;
        // The one state, under one lock: never held across a wait, and held before a session's
        // ViewerStatus, the attempt's record and a session's connection slot.
        mutable std::mutex mutex;
        std::unordered_map<std::string, ViewerSession> sessions;
        std::optional<std::string> active_host;
        SharedViewerStatus attempt_status;
        std::optional<ConnectAttempt> attempt;
        std::atomic<std::uint64_t> next_attempt{1};
        // Taken before `mutex` by every change of the sessions, so the watcher hears of them in
        // the order they were made; never held across a wait either.
        std::mutex watch_mutex;
        SessionsWatcher watcher;
    };

    // The active host's session record, or none; `mutex` held.
    SharedViewerStatus active_session_locked() const;
    // The proxies of the sessions; `mutex` held.
    std::vector<ServedProxy> served_locked() const;
    // Tells the watcher (`watch_mutex` held, `mutex` not): answers what becomes ready once the
    // views reach only `served` and `let_go` has been let go; nothing without a watcher.
    std::optional<std::shared_future<void>> tell_watcher(std::vector<ServedProxy> served,
                                                         std::vector<std::shared_ptr<const void>> let_go);

    std::shared_ptr<Slots> slots_;
};

} // namespace zerny::session
