// The connect commands: connect_viewer (a pairing code), connect_recent_viewer (a remembered host),
// and run_connect_command, their shared body (also the invitation link's connect task).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "session/async.h"
#include "session/controller.h"
#include "session/timing.h"
#include "session/window_system.h"

namespace zerny::session {

// The stage identifiers, labels and descriptions of the connect sequence.
struct ConnectStage {
    const char* id;
    const char* label;
    const char* description;
};
extern const ConnectStage kStageInitializing, kStageDiscovering, kStageTransport, kStageAuthenticating,
    kStageHealthCheck, kStageLocalProxy;

// One network step of an attempt raced against the attempt's cancellation and its deadline.
// Cancellation and deadline may win at the same moment as the step; the step is then abandoned.
template <typename T>
asio::awaitable<Result<T>> race_attempt_step(CancelSignal cancel, std::chrono::steady_clock::time_point deadline,
                                             asio::awaitable<Result<T>> step) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto outcome = co_await (std::move(step) || cancel.wait() || timer.async_wait(asio::use_awaitable));
    switch (outcome.index()) {
    case 0: co_return std::get<0>(std::move(outcome));
    case 1: co_return Error("连接已取消");
    default: {
        // Names the program's deadline (a test's shorter one leaves the text as it stands).
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(SessionTiming{}.attempt_deadline);
        co_return Error("连接总耗时超过 " + std::to_string(limit.count()) + " 秒，请检查双方网络后重试");
    }
    }
}

// Connects and, unless `open_window` is false or `windows` is null (a program without windows),
// opens the remote window. Failure: one error whose single message is the whole chain joined by ": ".
asio::awaitable<Result<ViewerStatus>> run_connect_command(WindowSystem* windows, ViewerController controller,
                                                          std::string pairing_code,
                                                          std::optional<std::uint16_t> preferred_port,
                                                          std::optional<std::string> display_name, bool open_window);

// Command bodies: the reply is the status JSON, or the failure text.
asio::awaitable<Result<std::string>> connect_viewer(WindowSystem* windows, ViewerController controller,
                                                    std::string pairing_code,
                                                    std::optional<std::uint16_t> preferred_port,
                                                    std::optional<bool> auto_open_remote);
asio::awaitable<Result<std::string>> connect_recent_viewer(WindowSystem* windows, ViewerController controller,
                                                           std::string host_node_id);

} // namespace zerny::session
