/*
 * Builds the status record the pages read and applies the engine's changes to it. The mark, set
 * and record functions take the shared handle and make each change in one locked update. The apply
 * functions change a plain ViewerStatus, so a caller can run several of them inside a single
 * update of its own. serialize_viewer_status writes every field under a fixed key, using null for
 * an empty optional, so the JSON always has the same shape.
 */
#include "session/viewer_status.h"

#include <chrono>
#include <limits>

#include "session/engine_log.h"
#include "store/json_text.h"
#include "store/stored_config.h"

namespace zerny::session {

namespace {

std::string proxy_url_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    // An empty optional becomes JSON null rather than a missing key, so every key is present in
    // each serialized record.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

} // namespace

SharedViewerStatus make_shared_status(ViewerStatus s) {
    return std::make_shared<SharedViewerStatusRecord>(std::move(s));
}

std::uint64_t unix_now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count means the clock is set before the epoch, and that case reports 0 instead of
    // wrapping around in the unsigned cast.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

ViewerStatus initial_viewer_status() {
    ViewerStatus s;
    s.phase = "idle";
    s.phaseLabel = "未连接";
    s.message = "等待用户输入配对码。";
    s.detail = "";
    s.port = 8088;
    s.proxyUrl = proxy_url_for(8088);
    s.savedPort = store::load_stored_config().port;
    s.reconnectCount = 0;
    return s;
}

nlohmann::ordered_json serialize_viewer_status(const ViewerStatus& s) {
    // ordered_json keeps insertion order, so the keys come out in the order of these assignments.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["phase"] = s.phase;
    j["phaseLabel"] = s.phaseLabel;
    j["message"] = s.message;
    j["detail"] = s.detail;
    j["port"] = or_null(s.port);
    j["proxyUrl"] = or_null(s.proxyUrl);
    j["transportKind"] = or_null(s.transportKind);
    j["transportDetail"] = or_null(s.transportDetail);
    j["hostNodeId"] = or_null(s.hostNodeId);
    j["error"] = or_null(s.error);
    j["savedPort"] = or_null(s.savedPort);
    j["reconnectCount"] = s.reconnectCount;
    j["lastHealthCheck"] = or_null(s.lastHealthCheck);
    j["connectionStage"] = or_null(s.connectionStage);
    j["connectionStartedAt"] = or_null(s.connectionStartedAt);
    return j;
}

std::string viewer_status_to_json(const ViewerStatus& s) {
    return store::to_compact_json(serialize_viewer_status(s));
}

void mark_connecting(const SharedViewerStatus& s) {
    // The clock is read before the update, so the lock covers only the assignments.
    auto now = unix_now_seconds();
    s->update([&](ViewerStatus& v) {
        v.phase = "connecting";
        v.phaseLabel = "正在连接";
        v.message = "正在验证连接码";
        v.detail = "正在读取显微镜地址和访问凭据。";
        v.connectionStage = "validating";
        // The start time is set here and nothing in this file changes it later. It survives
        // mark_session_ready and apply_cancelled.
        v.connectionStartedAt = now;
        v.error.reset();
    });
}

void set_connect_stage(const SharedViewerStatus& s, const std::string& stage, const std::string& label,
                       const std::string& description) {
    s->update([&](ViewerStatus& v) {
        v.message = label;
        v.detail = description;
        v.connectionStage = stage;
    });
    // The log line is written after update has returned, so the status lock is not held while
    // logging.
    append_log_line("connect_stage stage=" + stage);
}

void mark_session_ready(const SharedViewerStatus& s, const std::string& proxy_url,
                        std::uint32_t send_buffer, std::uint16_t port, const std::string& host_node_id,
                        std::uint16_t saved_port) {
    auto now = unix_now_seconds();
    s->update([&](ViewerStatus& v) {
        v.phase = "connected";
        v.phaseLabel = "已连接";
        v.message = "远程访问已就绪。";
        v.detail = "本地代理已监听 " + proxy_url + "，tcp_send_buffer=" + std::to_string(send_buffer);
        v.port = port;
        v.proxyUrl = proxy_url;
        v.hostNodeId = host_node_id;
        v.savedPort = saved_port;
        v.error.reset();
        // A fresh ready state starts the reconnect count from zero and counts the session setup as
        // its first health check.
        v.reconnectCount = 0;
        v.lastHealthCheck = now;
        v.connectionStage = "ready";
    });
}

void record_health_check(const SharedViewerStatus& s) {
    auto now = unix_now_seconds();
    s->update([&](ViewerStatus& v) {
        v.lastHealthCheck = now;
        v.error.reset();
    });
}

void apply_ready_notice(ViewerStatus& v, const std::string& notice) {
    v.phase = "connected";
    v.phaseLabel = "已连接";
    v.message = "远程访问已就绪。";
    // The notice is appended to any existing detail with a separator and also stored as the error,
    // so the phase reads connected while error is not null.
    v.detail = v.detail.empty() ? notice : v.detail + "；" + notice;
    v.error = notice;
}

void apply_cancelled(ViewerStatus& v) {
    v.phase = "idle";
    v.phaseLabel = "已取消";
    v.message = "连接已取消。";
    v.detail = "可以重新输入连接码后再次连接。";
    // Only the stage is cleared; connectionStartedAt keeps the start time of the cancelled
    // attempt.
    v.connectionStage.reset();
    v.error.reset();
}

void apply_connection_lost(ViewerStatus& s) {
    s.phase = "reconnecting";
    s.phaseLabel = "正在恢复连接";
    s.message = "远程连接已中断，正在自动恢复。";
    s.detail = "正在重新连接远程显微镜，请稍候。";
    s.error.reset();
}

// The phase, message and reconnect count are left as they are, so the record keeps saying it is
// reconnecting and only the detail and error change.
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
    // The increment saturates: at 4294967295 the count stays there instead of wrapping to 0.
    if (s.reconnectCount < std::numeric_limits<std::uint32_t>::max()) ++s.reconnectCount;
    // The clock is read here, which may happen inside the caller's locked update.
    s.lastHealthCheck = unix_now_seconds();
}

std::optional<std::pair<std::string, std::string>> describe_transport_path(const p2p::PathSnapshot& snap) {
    // Without any paths, or without a selected path id, there is nothing to describe.
    if (snap.paths.empty() || !snap.selected) return std::nullopt;
    for (const auto& path : snap.paths) {
        if (path.id != *snap.selected) continue;
        if (const auto* relay = std::get_if<p2p::RelayUrl>(&path.remote))
            return std::pair<std::string, std::string>{"中继", relay->url};
        if (const auto* direct = std::get_if<asio::ip::udp::endpoint>(&path.remote))
            return std::pair<std::string, std::string>{"P2P 直连", p2p::to_string(*direct)};
        // A selected path whose remote is neither a relay URL nor a UDP endpoint is reported with
        // an empty detail. The first path whose id matches decides the result.
        return std::pair<std::string, std::string>{"其他", ""};
    }
    // This is reached when the selected id matches none of the listed paths.
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> describe_transport_path(const p2p::Connection& conn) {
    // A connection that tests false has no paths to read.
    if (!conn) return std::nullopt;
    return describe_transport_path(conn.paths());
}

} // namespace zerny::session
