// The connect sequence: from the pairing code through the stages to the registered session.
#include "session/connect_sequence.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "common/url_parts.h"
#include "platform/p2p/endpoint.h"
#include "session/engine_log.h"
#include "session/local_proxy.h"
#include "session/session_tasks.h"
#include "store/pairing_code.h"
#include "store/recent_connections.h"
#include "store/stored_config.h"

namespace zerny::session {

using namespace asio::experimental::awaitable_operators;

const ConnectStage kStageInitializing{"initializing", "正在初始化网络", "正在准备安全连接所需的网络端点。"};
const ConnectStage kStageDiscovering{"discovering", "正在寻找显微镜", "正在查找局域网直连或可用的中继路径。"};
const ConnectStage kStageTransport{"transport", "正在建立加密连接", "正在尝试 P2P 直连，必要时会自动使用中继。"};
const ConnectStage kStageAuthenticating{"authenticating", "正在验证访问权限", "加密连接已建立，正在验证连接码是否有效。"};
const ConnectStage kStageHealthCheck{"health_check", "正在检查显微镜服务", "正在确认远程显微镜页面和服务可以正常响应。"};
const ConnectStage kStageLocalProxy{"local_proxy", "正在启动本地代理", "远程服务响应正常，正在准备本地访问地址。"};

namespace {

void stage(const SharedViewerStatus& status, const ConnectStage& s) {
    set_connect_stage(status, s.id, s.label, s.description);
}

// A relay address from the pairing code: a URL with a scheme and an authority.
bool parses_as_url(const std::string& text) {
    const auto parts = url::split(text);
    if (!parts || !parts->authority || parts->authority->empty()) return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20) return false;
    return true;
}

std::string debug_port(const std::optional<std::uint16_t>& port) {
    return port ? "Some(" + std::to_string(*port) + ")" : "None";
}

void log_connect_failed(const std::string& host, const char* stage_name, const Error& error) {
    append_log_line("connect_failed host_node_id=" + host + " stage=" + stage_name + " error=" + error.outermost());
}

// The stages after the LAN beacon has started, which share one way to end: a failure is logged
// under the stage's name and gives up the session parts made so far. The tunnel, its connection and
// the endpoint go with the sequence's frame (no close with a code, unlike closing a session).
struct SessionStages {
    SharedViewerStatus status;
    CancelSignal attempt_cancel;
    std::chrono::steady_clock::time_point deadline;
    std::string host;
    CancelSignal session_cancel;
    ViewerSession& session;

    void abandon() {
        session_cancel.fire();
        session.beacon_task.abort();
    }

    void give_up(const char* stage_name, const Error& error) {
        log_connect_failed(host, stage_name, error);
        abandon();
    }

    // Shows the stage and races its network step.
    template <typename T>
    asio::awaitable<Result<T>> run(const ConnectStage& shown, const char* stage_name, asio::awaitable<Result<T>> step) {
        stage(status, shown);
        auto result = co_await race_attempt_step(attempt_cancel, deadline, std::move(step));
        if (!result) give_up(stage_name, result.error());
        co_return std::move(result);
    }
};

asio::awaitable<ConnectOutcome> run_connect_sequence(ViewerController controller, std::string pairing_code,
                                                     std::optional<std::uint16_t> preferred_port) {
    const SessionTiming timing = controller.timing();
    const ConnectAttempt attempt = controller.begin_attempt();
    const std::uint64_t attempt_number = attempt.attempt_number;
    const CancelSignal attempt_cancel = attempt.cancel_signal;
    append_log_line("connect_start attempt=" + std::to_string(attempt_number) +
                    " preferred_port=" + debug_port(preferred_port));

    auto status = make_shared_status(initial_viewer_status());
    mark_connecting(status);
    controller.set_attempt_status(status);
    const auto deadline = std::chrono::steady_clock::now() + timing.attempt_deadline;

    // However the attempt ends, returned or destroyed unfinished, it leaves the attempt slot unless
    // a newer attempt has taken it. It holds a controller of its own: copies share the slots.
    struct FinishAttempt {
        ViewerController controller;
        std::uint64_t number;
        ~FinishAttempt() { controller.finish_attempt(number); }
    } finish{controller, attempt_number};

    auto fail = [&](Error e) { return ConnectOutcome{std::move(e), status}; };

    // Decoding and checking the code.
    auto payload = store::parse_pairing_code(pairing_code);
    if (!payload) {
        // The store's messages never quote what the code holds, so they can be logged as they are.
        append_log_line("connect_rejected reason=pairing_code_invalid error=" + payload.error().outermost());
        co_return fail(payload.error());
    }
    if (payload->t.empty()) co_return fail(Error("配对码缺少访问凭据段"));
    auto key = store::parse_host_node_id(payload->n);
    if (!key) co_return fail(key.error());
    if (!p2p::is_valid_node_identity(*key))
        co_return fail(Error("Cannot decompress Edwards point").context("配对码设备标识无效"));
    const std::string host = node_key_hex(*key);

    HostAddress address;
    address.node_id = *key;
    for (const auto& relay : payload->r)
        if (parses_as_url(relay)) address.add(p2p::RelayUrl{relay});
    // A host connected already was heard on the LAN: its session's direct addresses let this dial
    // start at once instead of waiting for the next beacon.
    if (auto known = controller.session_refs(host))
        for (const auto& addr : known->tunnel->host_address().addresses)
            if (std::holds_alternative<asio::ip::udp::endpoint>(addr)) address.add(addr);

    // initializing
    stage(status, kStageInitializing);
    const bool ipv4_only = store::load_stored_config().ipv4_only;
    auto endpoint = co_await race_attempt_step(attempt_cancel, deadline,
                                               build_endpoint(ipv4_only, timing, controller.data_path_executor()));
    if (!endpoint) co_return fail(endpoint.error());
    append_log_line("connect_target host_node_id=" + host);

    auto tunnel = std::make_shared<TunnelContext>(payload->t, host, std::move(address), controller.executor());
    CancelSignal session_cancel;
    ViewerSession session;
    session.beacon_task =
        spawn_task(controller.executor(), listen_lan_beacon(tunnel, session_cancel, timing, controller.beacon_executor()), "lan_beacon");
    SessionStages stages{status, attempt_cancel, deadline, host, session_cancel, session};

    // discovering
    stage(status, kStageDiscovering);
    {
        auto paused = co_await (sleep_for(timing.discovering_pause) || attempt_cancel.wait());
        if (paused.index() == 1) {
            stages.abandon();
            co_return fail(Error("连接已取消"));
        }
    }

    // transport: the connection stays in the tunnel; the handle the step returns goes at once.
    if (auto dialled = co_await stages.run(kStageTransport, "transport",
                                           connect_transport(tunnel, endpoint.value(), timing));
        !dialled)
        co_return fail(dialled.error());

    // authenticating
    auto stream = co_await stages.run(kStageAuthenticating, "authentication",
                                      open_authenticated_stream(tunnel, endpoint.value(), timing, std::nullopt));
    if (!stream) co_return fail(stream.error());

    // health_check
    if (auto healthy = co_await stages.run(kStageHealthCheck, "health_check",
                                           check_host_health(tunnel, stream.value(), timing));
        !healthy)
        co_return fail(healthy.error());

    // local_proxy
    stage(status, kStageLocalProxy);
    const std::uint16_t requested_port = preferred_port ? *preferred_port : store::load_saved_port();
    auto listener = bind_local_proxy(requested_port);
    if (!listener) {
        stages.give_up("bind_listener", listener.error());
        co_return fail(listener.error());
    }
    const std::uint16_t port = listener->port;
    const std::uint32_t send_buffer = listener->send_buffer;
    // The connect stands whatever becomes of these writes; the log says what did not work.
    if (auto saved = store::save_default_port(port); !saved)
        append_log_line("default_port_save_failed port=" + std::to_string(port) + " error=" + saved.error().text());
    auto remembered = store::remember_recent_connection(host, pairing_code, port);
    if (!remembered.protection)
        append_log_line("pairing_code_protect_failed host_node_id=" + host + " error=" + remembered.protection.error().text());
    if (!remembered.saved)
        append_log_line("recent_connection_save_failed host_node_id=" + host + " error=" + remembered.saved.error().text());
    append_log_line("connect_ready host_node_id=" + host + " requested_port=" + std::to_string(requested_port) +
                    " port=" + std::to_string(port) + " tcp_send_buffer=" + std::to_string(send_buffer));
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);
    mark_session_ready(status, proxy_url, send_buffer, port, tunnel->host_node_id(), port);

    session.proxy_port = port;
    session.proxy_ports = hold_proxy_ports(listener.value());
    session.proxy_listener_task = spawn_task(
        controller.executor(), run_proxy_listener(std::move(listener).value(), endpoint.value(), tunnel, session_cancel, timing),
        "proxy_listener");
    session.path_watcher_task =
        spawn_task(controller.executor(), watch_transport_path(tunnel, status, session_cancel, timing), "path_watcher");
    session.monitor_task =
        spawn_task(controller.executor(), monitor_connection(endpoint.value(), tunnel, status, session_cancel, timing),
                   "connection_monitor");
    session.status_handle = status;
    session.cancel_signal = session_cancel;
    session.endpoint = endpoint.value();
    session.tunnel = tunnel;
    controller.register_session(host, std::move(session));

    controller.clear_attempt_status(status);
    ViewerStatus result = controller.current_status();
    // The health stream is released as this frame ends.
    co_return ConnectOutcome{std::move(result), status};
}

} // namespace

asio::awaitable<ConnectOutcome> connect_host(ViewerController controller, std::string pairing_code,
                                             std::optional<std::uint16_t> preferred_port) {
    // The sequence races its steps with `||`; keep those races on one strand of the pool.
    const auto strand = asio::make_strand(controller.executor());
    co_return co_await asio::co_spawn(strand,
                                      run_connect_sequence(std::move(controller), std::move(pairing_code), preferred_port),
                                      asio::use_awaitable);
}

} // namespace zerny::session
