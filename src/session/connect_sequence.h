// The connect sequence (connect_sequence.cpp): connect_host turns a pairing code into a live, active
// session of the controller. Its stages as the status shows them, the race each network step of an
// attempt runs, and what an attempt ends with.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/within.h"
#include "session/async.h"
#include "session/controller.h"
#include "session/timing.h"
#include "session/viewer_status.h"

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
    auto outcome = co_await within(deadline, std::move(step) || cancel.wait());
    if (!outcome) {
        // Names the program's deadline (a test's shorter one leaves the text as it stands).
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(SessionTiming{}.attempt_deadline);
        co_return Error("连接总耗时超过 " + std::to_string(limit.count()) + " 秒，请检查双方网络后重试");
    }
    if (outcome->index() == 1) co_return Error("连接已取消");
    co_return std::get<0>(std::move(*outcome));
}

// The end of a connect attempt: the status or the error, and the attempt's own record so that the
// caller can clear it.
struct ConnectOutcome {
    Result<ViewerStatus> result = Error("");
    SharedViewerStatus attempt_status;
};

// The connect sequence: pairing code to live, active session. A later call cancels this one.
asio::awaitable<ConnectOutcome> connect_host(ViewerController controller, std::string pairing_code,
                                             std::optional<std::uint16_t> preferred_port);

} // namespace zerny::session
