/*
 * Keeps the live sessions, the active host and the one running connect attempt in a single shared
 * Slots object guarded by one mutex. Readers copy a record handle out under that lock and read its
 * snapshot. Each change to the session map takes `watch_mutex` and then `mutex`, works out the
 * proxies still served, and tells the watcher after `mutex` is released. The port holders of ended
 * sessions travel with that call and are released only when the watcher's callback runs. The
 * connect sequence drives an attempt through begin_attempt, set_attempt_status, finish_attempt and
 * clear_attempt_status. Diagnostics are built from the current status and the stored preferences.
 */
#include "session/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/version.h"
#include "session/engine_log.h"
#include "session/local_proxy.h"
#include "store/preferences.h"
#include "store/stored_config.h"

namespace zerny::session {

// The session is taken by value, so the caller has already removed it from the map. Its
// `proxy_ports` are moved out before this call, so closing here does not free the ports.
void close_session(ViewerSession session) {
    session.cancel_signal.fire();
    if (session.tunnel) session.tunnel->mark_closed();
    // take_connection yields an optional, so a tunnel whose connection is already gone closes
    // nothing here.
    if (auto conn = session.tunnel ? session.tunnel->take_connection() : std::nullopt)
        conn->close(1, "viewer disconnect");
    session.proxy_listener_task.abort();
    session.path_watcher_task.abort();
    session.monitor_task.abort();
    session.beacon_task.abort();
}

// Delegates to the executor constructor, passing the run time's pool, data path and beacon
// executors.
ViewerController::ViewerController(RunTime& run_time, SessionTiming timing)
    : ViewerController(run_time.executor(), timing, run_time.data_path_executor(), run_time.beacon_executor()) {}

ViewerController::ViewerController(asio::any_io_executor executor, SessionTiming timing,
                                   asio::any_io_executor data_path, asio::any_io_executor beacon)
    : slots_(std::make_shared<Slots>()) {
    append_log_line("viewer_start version=" + std::string(kProductVersion) +
                    " quic_stream_recv=" + std::to_string(kQuicStreamReceiveWindow) +
                    " quic_connection_recv=" + std::to_string(kQuicConnectionReceiveWindow) +
                    " browser_tcp_send=" + std::to_string(kBrowserTcpSendBuffer));
    slots_->executor = base_executor(executor);
    // An empty `data_path` falls back to the main executor, so data-path work always has an
    // executor to run on. `beacon` is stored as given, even when empty.
    slots_->data_path = data_path ? base_executor(data_path) : slots_->executor;
    slots_->beacon = beacon;
    slots_->timing = timing;
}

ViewerStatus ViewerController::current_status() const {
    SharedViewerStatus shown;
    {
        std::lock_guard lock(slots_->mutex);
        // A running attempt's record takes precedence over the active session's record.
        shown = slots_->attempt_status ? slots_->attempt_status : active_session_locked();
    }
    // The snapshot is read after the lock is released, so `mutex` is not held while the record
    // itself is read. With neither record present, the result is a fresh idle record.
    return shown ? shown->snapshot() : initial_viewer_status();
}

std::vector<ViewerStatus> ViewerController::sessions() const {
    std::lock_guard lock(slots_->mutex);
    std::vector<ViewerStatus> out;
    out.reserve(slots_->sessions.size());
    // Snapshots are taken under `mutex`, so no session can be added or removed partway through.
    // Their order is the unordered_map's, which is unspecified.
    for (const auto& [host, session] : slots_->sessions) out.push_back(session.status_handle->snapshot());
    return out;
}

std::optional<std::string> ViewerController::active_host() const {
    std::lock_guard lock(slots_->mutex);
    return slots_->active_host;
}

// Returns nullptr both when no host is active and when the active host has no entry in the map.
SharedViewerStatus ViewerController::active_session_locked() const {
    if (!slots_->active_host) return nullptr;
    auto it = slots_->sessions.find(*slots_->active_host);
    return it == slots_->sessions.end() ? nullptr : it->second.status_handle;
}

SharedViewerStatus ViewerController::active_session() const {
    std::lock_guard lock(slots_->mutex);
    return active_session_locked();
}

std::optional<ViewerStatus> ViewerController::active_session_status() const {
    auto handle = active_session();
    if (!handle) return std::nullopt;
    return handle->snapshot();
}

// With no active session this returns a new record that belongs to no session. Updates made to it,
// such as set_ready_notice's, are shown nowhere.
SharedViewerStatus ViewerController::active_session_or_new() const {
    if (auto handle = active_session()) return handle;
    return make_shared_status(initial_viewer_status());
}

Result<ViewerStatus> ViewerController::session_status(const std::string& host_node_id) const {
    std::lock_guard lock(slots_->mutex);
    auto it = slots_->sessions.find(host_node_id);
    if (it == slots_->sessions.end()) return Error("该主机当前没有活动连接");
    return it->second.status_handle->snapshot();
}

std::optional<SessionRefs> ViewerController::session_refs(const std::string& host_node_id) const {
    std::lock_guard lock(slots_->mutex);
    auto it = slots_->sessions.find(host_node_id);
    if (it == slots_->sessions.end()) return std::nullopt;
    return SessionRefs{it->second.status_handle, it->second.endpoint, it->second.tunnel};
}

void ViewerController::clear_attempt_status(const SharedViewerStatus& record) {
    std::lock_guard lock(slots_->mutex);
    // Compares pointer identity. For example, if attempt 1 ends after attempt 2 has installed its
    // record, attempt 1's call leaves attempt 2's record in place.
    if (slots_->attempt_status && slots_->attempt_status == record) slots_->attempt_status.reset();
}

void ViewerController::set_ready_notice(const std::string& notice) {
    auto handle = active_session_or_new();
    handle->update([&](ViewerStatus& s) { apply_ready_notice(s, notice); });
}

// Returns false when no attempt is running. The record is marked cancelled at once, but the
// attempt itself ends only when its running step loses the race to the fired signal
// (race_attempt_step).
bool ViewerController::cancel_connect() {
    std::lock_guard lock(slots_->mutex);
    if (!slots_->attempt) return false;
    append_log_line("connect_cancel_requested attempt=" + std::to_string(slots_->attempt->attempt_number));
    slots_->attempt->cancel_signal.fire();
    if (slots_->attempt_status) slots_->attempt_status->update([](ViewerStatus& s) { apply_cancelled(s); });
    return true;
}

void ViewerController::disconnect_host(const std::string& host_node_id) {
    append_log_line("disconnect host_node_id=" + host_node_id);
    // `watch_mutex` is taken before `mutex` so that the watcher hears of changes in the order they
    // are made.
    std::lock_guard told(slots_->watch_mutex);
    std::vector<std::shared_ptr<const void>> let_go;
    std::vector<ServedProxy> served;
    {
        std::lock_guard lock(slots_->mutex);
        auto it = slots_->sessions.find(host_node_id);
        if (it != slots_->sessions.end()) {
            auto session = std::move(it->second);
            slots_->sessions.erase(it);
            // The ports are moved into `let_go` so that they outlive the closed session until the
            // watcher confirms that no view reaches them.
            let_go.push_back(std::move(session.proxy_ports));
            close_session(std::move(session));
        }
        if (slots_->active_host == host_node_id) {
            if (slots_->sessions.empty()) slots_->active_host.reset();
            else slots_->active_host = slots_->sessions.begin()->first;
        }
        // Without a watcher, `let_go` is dropped when tell_watcher returns, and the ports are
        // freed then.
        served = served_locked();
    }
    (void)tell_watcher(std::move(served), std::move(let_go));
}

void ViewerController::disconnect_all() {
    std::lock_guard told(slots_->watch_mutex);
    std::unordered_map<std::string, ViewerSession> taken;
    {
        std::lock_guard lock(slots_->mutex);
        // Swapping empties the map in one step under the lock. Closing the taken sessions then
        // happens after `mutex` is released.
        taken.swap(slots_->sessions);
        slots_->active_host.reset();
    }
    append_log_line("disconnect_all count=" + std::to_string(taken.size()));
    std::vector<std::shared_ptr<const void>> let_go;
    for (auto& [host, session] : taken) {
        let_go.push_back(std::move(session.proxy_ports));
        close_session(std::move(session));
    }
    (void)tell_watcher({}, std::move(let_go));
}

ConnectAttempt ViewerController::begin_attempt() {
    // The counter is atomic, so numbers are unique and rising without the lock. The first attempt
    // gets 1.
    const std::uint64_t attempt_number = slots_->next_attempt.fetch_add(1);
    CancelSignal attempt_cancel;
    std::lock_guard lock(slots_->mutex);
    // For example, if attempt 3 begins while attempt 2 is running, attempt 2's signal fires and
    // the slot now holds 3. This keeps at most one attempt live.
    if (slots_->attempt) slots_->attempt->cancel_signal.fire();
    slots_->attempt = ConnectAttempt{attempt_cancel, attempt_number};
    return *slots_->attempt;
}

void ViewerController::set_attempt_status(const SharedViewerStatus& record) {
    std::lock_guard lock(slots_->mutex);
    slots_->attempt_status = record;
}

void ViewerController::finish_attempt(std::uint64_t attempt_number) {
    std::lock_guard lock(slots_->mutex);
    // Matching by number lets a late finish from an earlier attempt leave a newer attempt's slot
    // untouched.
    if (slots_->attempt && slots_->attempt->attempt_number == attempt_number) slots_->attempt.reset();
}

void ViewerController::register_session(const std::string& host_node_id, ViewerSession session) {
    std::optional<std::shared_future<void>> reachable;
    {
        std::lock_guard told(slots_->watch_mutex);
        std::vector<std::shared_ptr<const void>> let_go;
        std::vector<ServedProxy> served;
        {
            // One step: no reader sees the host without a session, or the new session not yet active.
            std::lock_guard lock(slots_->mutex);
            // A host that reconnects has its old session closed in the same locked step that
            // installs the new one.
            if (auto it = slots_->sessions.find(host_node_id); it != slots_->sessions.end()) {
                auto old = std::move(it->second);
                slots_->sessions.erase(it);
                let_go.push_back(std::move(old.proxy_ports));
                close_session(std::move(old));
            }
            slots_->sessions.emplace(host_node_id, std::move(session));
            slots_->active_host = host_node_id;
            served = served_locked();
        }
        reachable = tell_watcher(std::move(served), std::move(let_go));
    }
    // The host's pages are refused until the views' rules name its proxy.
    if (reachable && reachable->wait_for(slots_->timing.page_rules_limit) != std::future_status::ready)
        append_log_line("page_rules_late host_node_id=" + host_node_id);
}

void ViewerController::watch_sessions(SessionsWatcher watcher) {
    std::lock_guard told(slots_->watch_mutex);
    std::vector<ServedProxy> served;
    {
        std::lock_guard lock(slots_->mutex);
        served = served_locked();
    }
    // Replaces any earlier watcher. The new one is told the current proxies at once, with nothing
    // to let go.
    slots_->watcher = std::move(watcher);
    (void)tell_watcher(std::move(served), {});
}

std::vector<ServedProxy> ViewerController::served_locked() const {
    std::vector<ServedProxy> out;
    for (const auto& [host, session] : slots_->sessions)
        if (session.proxy_port != 0) out.push_back({host, session.proxy_port});
    return out;
}

std::optional<std::shared_future<void>> ViewerController::tell_watcher(std::vector<ServedProxy> served,
                                                                       std::vector<std::shared_ptr<const void>> let_go) {
    // When this returns, the moved-in holders are destroyed, releasing their ports at once.
    if (!slots_->watcher) return std::nullopt;  // `let_go` goes now
    // Shared between this call and the watcher's callback. It keeps `let_go` alive until the
    // callback runs, and its mutex serialises concurrent calls to that callback.
    struct Waiting {
        std::mutex mutex;
        std::vector<std::shared_ptr<const void>> let_go;
        std::optional<std::promise<void>> done;
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->let_go = std::move(let_go);
    waiting->done.emplace();
    std::shared_future<void> ready = waiting->done->get_future().share();
    slots_->watcher(std::move(served), [waiting] {
        std::lock_guard lock(waiting->mutex);
        waiting->let_go.clear();
        // The promise is set only once, so a second call to the callback only clears an already
        // empty list.
        if (waiting->done) {
            waiting->done->set_value();
            waiting->done.reset();
        }
    });
    // If the watcher drops the callback without calling it, Waiting is destroyed with its promise
    // unset. That makes the future ready with a broken-promise error, which ends
    // register_session's wait.
    return ready;
}

namespace {

// An empty optional becomes "-".
std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }

} // namespace

// Loads the stored preferences on every call and reads the status through current_status, so a
// running attempt's record is reported rather than the session's. Each field is a "key: value"
// line, and generatedAt is in Unix seconds.
std::string ViewerController::diagnostics_report(std::string_view version) const {
    ViewerStatus status = current_status();
    store::ViewerPreferences preferences = store::load_viewer_preferences();

    std::string recent;
    for (const auto& entry : preferences.recent_connections) {
        if (!recent.empty()) recent += "\n";
        // Each recent connection gets one line. A missing transport kind becomes "-", and an empty
        // list is reported as a single "-".
        recent += "- " + entry.display_name + " | port=" + std::to_string(entry.last_port) +
                  " | connectedAt=" + std::to_string(entry.last_connected_at) +
                  " | transport=" + or_dash(entry.last_transport_kind);
    }
    if (recent.empty()) recent = "-";

    std::string report;
    report += "Zerny Viewer diagnostics\n";
    report += "version: " + std::string(version) + "\n";
    report += "generatedAt: " + std::to_string(unix_now_seconds()) + "\n";
    report += "phase: " + status.phase + "\n";
    report += "phaseLabel: " + status.phaseLabel + "\n";
    report += "message: " + status.message + "\n";
    report += "detail: " + status.detail + "\n";
    report += "port: " + (status.port ? std::to_string(*status.port) : std::string("-")) + "\n";
    report += "proxyUrl: " + or_dash(status.proxyUrl) + "\n";
    report += "transportKind: " + or_dash(status.transportKind) + "\n";
    report += "transportDetail: " + or_dash(status.transportDetail) + "\n";
    report += "hostNodeId: " + or_dash(status.hostNodeId) + "\n";
    report += "error: " + or_dash(status.error) + "\n";
    report += "configPath: " + preferences.config_path + "\n";
    report += "defaultPort: " + std::to_string(preferences.default_port) + "\n";
    report += std::string("ipv4Only: ") + (preferences.ipv4_only ? "true" : "false") + "\n";
    report += "recentConnections:\n";
    report += recent;
    return report;
}

Result<std::string> ViewerController::export_diagnostics(std::string_view version) const {
    auto config_dir = store::viewer_config_dir();
    if (!config_dir) return std::move(config_dir).error().context("创建诊断目录失败");
    std::filesystem::path folder = *config_dir / "diagnostics";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // If the path already exists but is not a directory, it is reported as not_a_directory instead
    // of being written into.
    if (!ec && !std::filesystem::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return Error(system_error_text(ec)).context("创建诊断目录失败");

    // The name carries Unix seconds, so two exports in the same second reuse the file, and O_TRUNC
    // overwrites the first.
    std::filesystem::path file = folder / ("zerny-viewer-diagnostics-" + std::to_string(unix_now_seconds()) + ".txt");
    std::string report = diagnostics_report(version);
    // Close-on-exec, so that no process the web view starts meanwhile inherits it.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error(system_error_text(errno)).context("写入诊断文件失败");
    // Loops because write may accept only part of the buffer. EINTR is retried, and a zero return
    // is turned into EIO so the loop cannot spin forever.
    for (std::size_t written = 0; written < report.size();) {
        const ssize_t n = ::write(fd.get(), report.data() + written, report.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error(system_error_text(n < 0 ? errno : EIO)).context("写入诊断文件失败");
        written += static_cast<std::size_t>(n);
    }
    // An error from close is reported too, because a write can still fail when the file is closed.
    if (int err = fd.close()) return Error(system_error_text(err)).context("写入诊断文件失败");
    return file.string();
}

} // namespace zerny::session
