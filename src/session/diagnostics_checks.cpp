/*
 * Produces the viewer's per-host diagnostics as a compact JSON array of {name, status, detail}
 * objects, with keys kept in insertion order and status one of "ok", "warn" or "fail".
 * run_viewer_diagnostics looks up the host's session record. Without a session it answers with a
 * single failing check. With one, it adds the checks derived from the snapshot and then awaits the
 * probe, appending the gateway result last.
 */
#include "session/diagnostics_checks.h"

#include "common/ids.h"
#include "session/controller.h"
#include "session/probe.h"
#include "store/json_text.h"

namespace zerny::session {

nlohmann::ordered_json serialize_diagnostic_check(const DiagnosticCheck& check) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = check.name;
    j["status"] = check.status;
    j["detail"] = check.detail;
    return j;
}

std::string diagnostic_checks_to_json(const std::vector<DiagnosticCheck>& checks) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& c : checks) array.push_back(serialize_diagnostic_check(c));
    return store::to_compact_json(array);
}

std::vector<DiagnosticCheck> session_snapshot_checks(const ViewerStatus& snapshot,
                                                     std::string_view requested_host_node_id) {
    std::vector<DiagnosticCheck> checks;
    checks.push_back({"Viewer 会话", "ok", "已建立远程会话"});
    // The proxy check passes only when the snapshot has a port. Its detail is the proxy URL, or a
    // fixed text when there is none.
    checks.push_back({"本地代理", snapshot.port ? "ok" : "fail",
                      snapshot.proxyUrl ? *snapshot.proxyUrl : "没有可用的本地访问地址"});
    checks.push_back({"远程主机", "ok",
                      "主机标识 " + abbreviate_id(snapshot.hostNodeId ? std::string_view(*snapshot.hostNodeId)
                                                                     : requested_host_node_id)});
    if (snapshot.transportKind) {
        checks.push_back({"传输路径", "ok",
                          *snapshot.transportKind + " (" +
                              (snapshot.transportDetail ? *snapshot.transportDetail : "路径尚未稳定") + ")"});
    } else {
        checks.push_back({"传输路径", "warn", "等待 P2P 或中继路径建立"});
    }
    return checks;
}

DiagnosticCheck gateway_check(const Status& probe) {
    if (probe) return {"远程网关", "ok", "访问凭据有效，远程显微镜响应正常"};
    // A failed probe reports only its error's outermost message as the detail.
    return {"远程网关", "fail", probe.error().outermost()};
}

asio::awaitable<std::string> run_viewer_diagnostics(const ViewerController& controller,
                                                    std::string host_node_id) {
    // The snapshot is a copy taken before the probe's await, so the session checks describe the
    // session as it was at lookup, even if it ends while the probe runs.
    auto snapshot = controller.session_status(host_node_id);
    if (!snapshot) co_return diagnostic_checks_to_json({{"Viewer 会话", "fail", "该主机当前没有活动连接"}});
    auto checks = session_snapshot_checks(snapshot.value(), host_node_id);
    auto probe = co_await probe_session(controller, host_node_id);
    checks.push_back(gateway_check(probe ? Status{} : Status(std::move(probe).error())));
    co_return diagnostic_checks_to_json(checks);
}

}  // namespace zerny::session
