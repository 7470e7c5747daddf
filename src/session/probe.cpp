/*
 * Checks a live session end to end: a new authenticated stream on the session's own tunnel carries
 * the host health request, and only a healthy reply stamps the record and yields its snapshot,
 * which check_viewer_connection then turns into JSON text or error text.
 */
#include "session/probe.h"

#include "session/controller.h"
#include "session/tunnel.h"

namespace zerny::session {

asio::awaitable<Result<ViewerStatus>> probe_session(const ViewerController& controller, std::string host_node_id) {
    // References, not the session: closing the session meanwhile neither waits for nor disturbs us.
    auto refs = controller.session_refs(host_node_id);
    if (!refs) co_return Error("该主机当前没有活动连接");
    // A local copy, so every step of this probe works to the same bounds.
    const SessionTiming timing = controller.timing();

    auto stream = co_await open_authenticated_stream(refs->tunnel, refs->endpoint, timing, timing.auth_bound);
    if (!stream) co_return std::move(stream).error();
    {
        auto pair = std::move(stream).value();
        if (auto healthy = co_await check_host_health(refs->tunnel, pair, timing); !healthy)
            co_return std::move(healthy).error();
    }  // the stream is released here
    // Reached only after a healthy reply, with the stream already gone.
    record_health_check(refs->status);
    co_return refs->status->snapshot();
}

asio::awaitable<Result<std::string>> check_viewer_connection(const ViewerController& controller,
                                                             std::string host_node_id) {
    auto probed = co_await probe_session(controller, std::move(host_node_id));
    if (!probed) co_return Error(probed.error().text());
    co_return viewer_status_to_json(probed.value());
}

}  // namespace zerny::session
