// The status record the pages read for a connect attempt or a live session, its JSON form, and the
// state changes the engine makes to it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/p2p/endpoint.h"

namespace zerny::session {

struct ViewerStatus {
    std::string phase;        // "idle", "connecting", "connected", "reconnecting"
    std::string phaseLabel;
    std::string message;
    std::string detail;
    std::optional<std::uint16_t> port;
    std::optional<std::string> proxyUrl;
    std::optional<std::string> transportKind;    // "P2P 直连", "中继", "其他"
    std::optional<std::string> transportDetail;
    std::optional<std::string> hostNodeId;
    std::optional<std::string> error;
    std::optional<std::uint16_t> savedPort;
    std::uint32_t reconnectCount = 0;
    std::optional<std::uint64_t> lastHealthCheck;
    std::optional<std::string> connectionStage;
    std::optional<std::uint64_t> connectionStartedAt;

    ViewerStatus clone() const { return *this; }
    bool operator==(const ViewerStatus&) const = default;
};

// A ViewerStatus under its own lock, shared by every holder of the handle. Readers copy under the
// lock and work on the copy; writers change it in one locked step.
class SharedViewerStatusRecord {
public:
    explicit SharedViewerStatusRecord(ViewerStatus s) : status_(std::move(s)) {}
    ViewerStatus snapshot() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    template <typename F>
    decltype(auto) update(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(status_);
    }

private:
    mutable std::mutex mutex_;
    ViewerStatus status_;
};
using SharedViewerStatus = std::shared_ptr<SharedViewerStatusRecord>;

SharedViewerStatus make_shared_status(ViewerStatus s);

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t unix_now_seconds();

// The idle record; reads the stored configuration for `savedPort` on every call.
ViewerStatus initial_viewer_status();

nlohmann::ordered_json serialize_viewer_status(const ViewerStatus& s);
// Compact JSON with the fifteen keys in order.
std::string viewer_status_to_json(const ViewerStatus& s);

void mark_connecting(const SharedViewerStatus& s);
// Writes the stage under the lock, then logs "connect_stage stage=..." after releasing it.
void set_connect_stage(const SharedViewerStatus& s, const std::string& stage, const std::string& label,
                       const std::string& description);
void mark_session_ready(const SharedViewerStatus& s, const std::string& proxy_url,
                        std::uint32_t send_buffer, std::uint16_t port, const std::string& host_node_id,
                        std::uint16_t saved_port);
void record_health_check(const SharedViewerStatus& s);
// The change made when the remote window could not be opened.
void apply_ready_notice(ViewerStatus& s, const std::string& notice);
// The change made by cancelling the attempt.
void apply_cancelled(ViewerStatus& s);
// The rows the connection monitor writes: the loss, each failed restore, the restore.
void apply_connection_lost(ViewerStatus& s);
void apply_reconnect_failed(ViewerStatus& s, const std::string& error_message);
void apply_connection_restored(ViewerStatus& s);

// The kind ("P2P 直连", "中继", "其他") and detail of a connection's selected path, or nothing.
std::optional<std::pair<std::string, std::string>> describe_transport_path(const p2p::PathSnapshot& paths);
std::optional<std::pair<std::string, std::string>> describe_transport_path(const p2p::Connection& conn);

} // namespace zerny::session
