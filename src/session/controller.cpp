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

void close_session(ViewerSession session) {
    session.cancel_signal.fire();
    if (session.tunnel) session.tunnel->mark_closed();
    if (auto conn = session.tunnel ? session.tunnel->take_connection() : std::nullopt)
        conn->close(1, "viewer disconnect");
    session.proxy_listener_task.abort();
    session.path_watcher_task.abort();
    session.monitor_task.abort();
    session.beacon_task.abort();
}

ViewerController::ViewerController(asio::any_io_executor executor, SessionTiming timing,
                                   asio::any_io_executor data_path)
    : slots_(std::make_shared<Slots>()) {
    append_log_line("viewer_start version=" + std::string(kProductVersion) +
                    " quic_stream_recv=" + std::to_string(kQuicStreamReceiveWindow) +
                    " quic_connection_recv=" + std::to_string(kQuicConnectionReceiveWindow) +
                    " browser_tcp_send=" + std::to_string(kBrowserTcpSendBuffer));
    slots_->executor = base_executor(executor);
    slots_->data_path = data_path ? base_executor(data_path) : slots_->executor;
    slots_->timing = timing;
}

ViewerStatus ViewerController::current_status() const {
    SharedViewerStatus attempt;
    {
        std::lock_guard lock(slots_->attempt_status_mutex);
        attempt = slots_->attempt_status;
    }
    if (attempt) return attempt->snapshot();
    if (auto active = active_session_status()) return *active;
    return initial_viewer_status();
}

std::vector<ViewerStatus> ViewerController::sessions() const {
    std::lock_guard lock(slots_->sessions_mutex);
    std::vector<ViewerStatus> out;
    out.reserve(slots_->sessions.size());
    for (const auto& [host, session] : slots_->sessions) out.push_back(session.status_handle->snapshot());
    return out;
}

std::optional<std::string> ViewerController::active_host() const {
    std::lock_guard lock(slots_->active_host_mutex);
    return slots_->active_host;
}

SharedViewerStatus ViewerController::active_session() const {
    auto host = active_host();
    if (!host) return nullptr;
    std::lock_guard lock(slots_->sessions_mutex);
    auto it = slots_->sessions.find(*host);
    return it == slots_->sessions.end() ? nullptr : it->second.status_handle;
}

std::optional<ViewerStatus> ViewerController::active_session_status() const {
    auto handle = active_session();
    if (!handle) return std::nullopt;
    return handle->snapshot();
}

SharedViewerStatus ViewerController::active_session_or_new() const {
    if (auto handle = active_session()) return handle;
    return make_shared_status(initial_viewer_status());
}

Result<ViewerStatus> ViewerController::session_status(const std::string& host_node_id) const {
    std::lock_guard lock(slots_->sessions_mutex);
    auto it = slots_->sessions.find(host_node_id);
    if (it == slots_->sessions.end()) return Error("该主机当前没有活动连接");
    return it->second.status_handle->snapshot();
}

std::optional<SessionRefs> ViewerController::session_refs(const std::string& host_node_id) const {
    std::lock_guard lock(slots_->sessions_mutex);
    auto it = slots_->sessions.find(host_node_id);
    if (it == slots_->sessions.end()) return std::nullopt;
    return SessionRefs{it->second.status_handle, it->second.endpoint, it->second.tunnel};
}

void ViewerController::clear_attempt_status(const SharedViewerStatus& record) {
    std::lock_guard lock(slots_->attempt_status_mutex);
    if (slots_->attempt_status && slots_->attempt_status == record) slots_->attempt_status.reset();
}

void ViewerController::set_ready_notice(const std::string& notice) {
    auto handle = active_session_or_new();
    handle->update([&](ViewerStatus& s) { apply_ready_notice(s, notice); });
}

bool ViewerController::cancel_connect() {
    std::lock_guard attempt_lock(slots_->attempt_mutex);
    if (!slots_->attempt) return false;
    append_log_line("connect_cancel_requested attempt=" + std::to_string(slots_->attempt->attempt_number));
    slots_->attempt->cancel_signal.fire();
    std::lock_guard status_lock(slots_->attempt_status_mutex);
    if (slots_->attempt_status) slots_->attempt_status->update([](ViewerStatus& s) { apply_cancelled(s); });
    return true;
}

void ViewerController::disconnect_host(const std::string& host_node_id) {
    append_log_line("disconnect host_node_id=" + host_node_id);
    {
        std::lock_guard lock(slots_->sessions_mutex);
        auto it = slots_->sessions.find(host_node_id);
        if (it != slots_->sessions.end()) {
            auto session = std::move(it->second);
            slots_->sessions.erase(it);
            close_session(std::move(session));
        }
    }
    std::lock_guard active_lock(slots_->active_host_mutex);
    if (slots_->active_host == host_node_id) {
        std::lock_guard lock(slots_->sessions_mutex);
        if (slots_->sessions.empty()) slots_->active_host.reset();
        else slots_->active_host = slots_->sessions.begin()->first;
    }
}

void ViewerController::disconnect_all() {
    std::unordered_map<std::string, ViewerSession> taken;
    {
        std::lock_guard lock(slots_->sessions_mutex);
        taken.swap(slots_->sessions);
    }
    append_log_line("disconnect_all count=" + std::to_string(taken.size()));
    for (auto& [host, session] : taken) close_session(std::move(session));
    std::lock_guard lock(slots_->active_host_mutex);
    slots_->active_host.reset();
}

ConnectAttempt ViewerController::begin_attempt() {
    const std::uint64_t attempt_number = slots_->next_attempt.fetch_add(1);
    CancelSignal attempt_cancel;
    std::lock_guard lock(slots_->attempt_mutex);
    if (slots_->attempt) slots_->attempt->cancel_signal.fire();
    slots_->attempt = ConnectAttempt{attempt_cancel, attempt_number};
    return *slots_->attempt;
}

void ViewerController::set_attempt_status(const SharedViewerStatus& record) {
    std::lock_guard lock(slots_->attempt_status_mutex);
    slots_->attempt_status = record;
}

void ViewerController::finish_attempt(std::uint64_t attempt_number) {
    std::lock_guard lock(slots_->attempt_mutex);
    if (slots_->attempt && slots_->attempt->attempt_number == attempt_number) slots_->attempt.reset();
}

void ViewerController::register_session(const std::string& host_node_id, ViewerSession session) {
    {
        std::lock_guard lock(slots_->sessions_mutex);
        auto it = slots_->sessions.find(host_node_id);
        if (it != slots_->sessions.end()) {
            auto old = std::move(it->second);
            slots_->sessions.erase(it);
            close_session(std::move(old));
        }
    }
    {
        std::lock_guard lock(slots_->sessions_mutex);
        auto it = slots_->sessions.find(host_node_id);
        if (it != slots_->sessions.end()) {
            auto raced = std::move(it->second);
            slots_->sessions.erase(it);
            close_session(std::move(raced));
        }
        slots_->sessions.emplace(host_node_id, std::move(session));
    }
    std::lock_guard lock(slots_->active_host_mutex);
    slots_->active_host = host_node_id;
}

namespace {

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }

} // namespace

std::string ViewerController::diagnostics_report(std::string_view version) const {
    ViewerStatus status = current_status();
    store::ViewerPreferences preferences = store::load_viewer_preferences();

    std::string recent;
    for (const auto& entry : preferences.recent_connections) {
        if (!recent.empty()) recent += "\n";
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
    if (!ec && !std::filesystem::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return Error(system_error_text(ec)).context("创建诊断目录失败");

    std::filesystem::path file = folder / ("zerny-viewer-diagnostics-" + std::to_string(unix_now_seconds()) + ".txt");
    std::string report = diagnostics_report(version);
    // Close-on-exec, so that no process the web view starts meanwhile inherits it.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error(system_error_text(errno)).context("写入诊断文件失败");
    for (std::size_t written = 0; written < report.size();) {
        const ssize_t n = ::write(fd.get(), report.data() + written, report.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error(system_error_text(n < 0 ? errno : EIO)).context("写入诊断文件失败");
        written += static_cast<std::size_t>(n);
    }
    if (int err = fd.close()) return Error(system_error_text(err)).context("写入诊断文件失败");
    return file.string();
}

} // namespace zerny::session
