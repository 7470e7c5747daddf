#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>


#include "platform/p2p/endpoint.h"
#include "session/connect_commands.h"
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
    auto colon = text.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    std::size_t host_start = colon + 3;
    std::size_t host_end = text.find_first_of("/?#", host_start);
    std::string authority = text.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
    if (authority.empty()) return false;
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

} // namespace

asio::awaitable<ConnectOutcome> ViewerController::connect_host(std::string pairing_code,
                                                               std::optional<std::uint16_t> preferred_port) {
    // The sequence races its steps with `||`; keep those races on one strand of the pool.
    co_return co_await asio::co_spawn(asio::make_strand(slots_->executor),
                                      run_connect_sequence(std::move(pairing_code), preferred_port),
                                      asio::use_awaitable);
}

asio::awaitable<ConnectOutcome> ViewerController::run_connect_sequence(std::string pairing_code,
                                                                       std::optional<std::uint16_t> preferred_port) {
    const SessionTiming timing = slots_->timing;
    const std::uint64_t attempt_number = slots_->next_attempt.fetch_add(1);
    CancelSignal attempt_cancel;
    {
        std::lock_guard lock(slots_->attempt_mutex);
        if (slots_->attempt) slots_->attempt->cancel_signal.fire();
        slots_->attempt = ConnectAttempt{attempt_cancel, attempt_number};
    }
    append_log_line("connect_start attempt=" + std::to_string(attempt_number) +
                    " preferred_port=" + debug_port(preferred_port));

    auto status = make_shared_status(initial_viewer_status());
    mark_connecting(status);
    {
        std::lock_guard lock(slots_->attempt_status_mutex);
        slots_->attempt_status = status;
    }
    const auto deadline = std::chrono::steady_clock::now() + timing.attempt_deadline;

    // However the attempt ends, it leaves the attempt slot unless a newer attempt has taken it. It
    // holds the slots itself: this frame may be the last to hold them when it is destroyed unfinished.
    struct FinishAttempt {
        std::shared_ptr<Slots> slots;
        std::uint64_t number;
        ~FinishAttempt() {
            std::lock_guard lock(slots->attempt_mutex);
            if (slots->attempt && slots->attempt->attempt_number == number) slots->attempt.reset();
        }
    } finish{slots_, attempt_number};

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
    if (auto known = session_refs(host))
        for (const auto& addr : known->tunnel->host_address().addresses)
            if (std::holds_alternative<asio::ip::udp::endpoint>(addr)) address.add(addr);

    // initializing
    stage(status, kStageInitializing);
    const bool ipv4_only = store::load_stored_config().ipv4_only;
    auto endpoint = co_await race_attempt_step(attempt_cancel, deadline, build_endpoint(ipv4_only, timing, slots_->data_path));
    if (!endpoint) co_return fail(endpoint.error());
    append_log_line("connect_target host_node_id=" + host);

    auto tunnel = std::make_shared<TunnelContext>(payload->t, host, std::move(address), slots_->executor);
    CancelSignal session_cancel;
    ViewerSession session;
    session.beacon_task = spawn_task(slots_->executor, listen_lan_beacon(tunnel, session_cancel, timing), "lan_beacon");
    // Clean-up of a failed attempt once its session parts exist; the tunnel, its connection and
    // the endpoint go with this frame (no close with a code, unlike closing a session).
    auto abandon = [&] {
        session_cancel.fire();
        session.beacon_task.abort();
    };

    // discovering
    stage(status, kStageDiscovering);
    {
        auto paused = co_await (sleep_for(timing.discovering_pause) || attempt_cancel.wait());
        if (paused.index() == 1) {
            abandon();
            co_return fail(Error("连接已取消"));
        }
    }

    // transport
    stage(status, kStageTransport);
    {
        auto dialled = co_await race_attempt_step(attempt_cancel, deadline,
                                                  connect_transport(tunnel, endpoint.value(), timing));
        if (!dialled) {
            log_connect_failed(host, "transport", dialled.error());
            abandon();
            co_return fail(dialled.error());
        }
    }

    // authenticating
    stage(status, kStageAuthenticating);
    auto stream = co_await race_attempt_step(attempt_cancel, deadline,
                                             open_authenticated_stream(tunnel, endpoint.value(), timing, std::nullopt));
    if (!stream) {
        log_connect_failed(host, "authentication", stream.error());
        abandon();
        co_return fail(stream.error());
    }

    // health_check
    stage(status, kStageHealthCheck);
    {
        auto healthy = co_await race_attempt_step(attempt_cancel, deadline,
                                                  check_host_health(tunnel, stream.value(), timing));
        if (!healthy) {
            log_connect_failed(host, "health_check", healthy.error());
            abandon();
            co_return fail(healthy.error());
        }
    }

    // local_proxy
    stage(status, kStageLocalProxy);
    const std::uint16_t requested_port = preferred_port ? *preferred_port : store::load_saved_port();
    auto listener = bind_local_proxy(requested_port);
    if (!listener) {
        log_connect_failed(host, "bind_listener", listener.error());
        abandon();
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

    session.proxy_listener_task = spawn_task(
        slots_->executor, run_proxy_listener(std::move(listener).value(), endpoint.value(), tunnel, session_cancel, timing),
        "proxy_listener");
    session.path_watcher_task =
        spawn_task(slots_->executor, watch_transport_path(tunnel, status, session_cancel, timing), "path_watcher");
    session.monitor_task =
        spawn_task(slots_->executor, monitor_connection(endpoint.value(), tunnel, status, session_cancel, timing),
                   "connection_monitor");
    session.status_handle = status;
    session.cancel_signal = session_cancel;
    session.endpoint = endpoint.value();
    session.tunnel = tunnel;
    register_session(host, std::move(session));

    clear_attempt_status(status);
    ViewerStatus result = current_status();
    // The health stream is released as this frame ends.
    co_return ConnectOutcome{std::move(result), status};
}

} // namespace zerny::session
