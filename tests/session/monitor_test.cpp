// The connection monitor over real QUIC against the host simulator (through a loopback relay): a
// dropped connection is restored after the redial pause, a restarted host is found again, a silent
// health check keeps the monitor retrying, and a user's disconnect is no loss.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "session/connect_commands.h"
#include "session_lab.h"
#include "wait.h"

namespace zerny::session {
namespace {

using namespace std::chrono_literals;
using test::roomy_timing;
using test::host_id;

using host_sim::HealthMode;

using zerny::test::eventually;

// The log's time stamp of the first line starting with `prefix` after line `from`, in seconds.
std::optional<double> stamp_of(const std::string& prefix, std::size_t from = 0) {
    // Reads the log file itself, because only the raw lines carry the bracketed time stamp; lines
    // whose index is below `from` are skipped.
    std::ifstream in(store::viewer_log_path());
    std::string line;
    for (std::size_t i = 0; std::getline(in, line); ++i) {
        if (i < from) continue;
        // The message begins after the first "] "; a line without one, or whose message does not
        // begin with prefix, is passed over.
        auto close = line.find("] ");
        if (close == std::string::npos || line.compare(close + 2, prefix.size(), prefix) != 0) continue;
        // "[unix.S.mmm] "
        auto dot1 = line.find('.'), dot2 = line.find('.', dot1 + 1);
        return std::stod(line.substr(dot1 + 1, dot2 - dot1 - 1)) + std::stod(line.substr(dot2 + 1, 3)) / 1000.0;
    }
    // No matching line gives nullopt, which the callers' ASSERT turns into a failure.
    return std::nullopt;
}

// Index of the first message starting with prefix, or the message count when none does, so erasing
// up to it leaves an empty list.
std::size_t line_index(const std::string& prefix) {
    auto lines = test::log_messages();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    return lines.size();
}

class Monitor : public test::LiveSessionTest {
protected:
    // Each call reads the status afresh, so calls inside eventually see the monitor's later
    // changes.
    ViewerStatus status() { return lab_.controller.session_status(id_).value(); }
    // The proxy counts as serving only if /host/health through the local port answers with a 200
    // status line, which needs a working tunnel to the host.
    bool proxy_serves() {
        auto ex = test::tcp_exchange(port_, test::get_request(port_, "/host/health"));
        return ex.reply.rfind("HTTP/1.1 200", 0) == 0;
    }
};

TEST_F(Monitor, DroppedConnectionIsRestoredAfterTheRedialPause) {
    connect();
    host_->drop_all_connections();
    const std::string lost = "connection_lost host_node_id=" + id_ + " action=reconnect";
    ASSERT_TRUE(eventually([&] { return test::log_has(lost); }));
    const std::string restored = "connection_restored host_node_id=" + id_ + " reconnect_count=1";
    ASSERT_TRUE(eventually([&] { return test::log_has(restored); }));

    // Lost, then after the pause one attempt: dial, authenticate, health check, restored.
    auto after = test::log_messages();
    // Dropping the lines before the loss keeps the first connect's dial, authentication and health
    // lines out of the sequence compared below.
    after.erase(after.begin(), after.begin() + static_cast<long>(line_index(lost)));
    std::vector<std::string> seen;
    for (const auto& m : after)
        for (const char* p : {"connection_", "transport_connect", "auth_", "health_check_", "reconnect_"})
            if (m.rfind(p, 0) == 0) seen.push_back(m.substr(0, m.find(" response_bytes=")));
    std::vector<std::string> want = {lost,
                                     "transport_connect_start host_node_id=" + id_,
                                     "transport_connected host_node_id=" + id_,
                                     "auth_succeeded host_node_id=" + id_,
                                     "health_check_succeeded host_node_id=" + id_,
                                     restored};
    // Exact equality also shows there was one attempt: a second dial or any reconnect_failed line
    // would lengthen seen.
    EXPECT_EQ(seen, want);
    // The redial waited for the pause (a lower bound, from the log's own clock).
    auto lost_at = stamp_of("connection_lost");
    // The dial is looked for from the loss's index on, so the first connect's
    // transport_connect_start is not the one picked.
    auto dial_at = stamp_of("transport_connect_start", line_index(lost));
    ASSERT_TRUE(lost_at && dial_at);
    EXPECT_GE(*dial_at - *lost_at, 2.99);

    auto s = status();
    EXPECT_EQ(s.phase, "connected");
    EXPECT_EQ(s.phaseLabel, "已连接");
    EXPECT_EQ(s.message, "远程访问已恢复。");
    EXPECT_EQ(s.detail, "远程连接已自动恢复，可以继续使用。");
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.reconnectCount, 1u);
    EXPECT_EQ(s.connectionStage, "ready");
    // The restored session keeps the proxy port it had before the loss.
    EXPECT_EQ(s.port, port_);
    EXPECT_TRUE(proxy_serves());
}

TEST_F(Monitor, HostRestartedWithTheSameKeyAndPortIsFoundAgain) {
    connect();
    const auto stopped = std::chrono::steady_clock::now();
    // Stopping the host, not dropping its connections, makes the monitor find the loss by itself;
    // the printed time is a measure only, with no bound asserted.
    host_->stop();
    ASSERT_TRUE(eventually([&] { return test::log_has_prefix("connection_lost host_node_id=" + id_); }));
    std::printf("[ measure  ] host stop to connection_lost: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    // The host is resumed only once the status shows reconnecting and a second more, so the loss
    // has been handled before the host returns.
    ASSERT_TRUE(eventually([&] { return status().phase == "reconnecting"; }));
    std::this_thread::sleep_for(1s);
    auto back = lab_.pool.run(host_->resume());
    ASSERT_TRUE(back) << back.error().text();
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return test::log_has_prefix("connection_restored host_node_id=" + id_); }));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
    std::printf("[ measure  ] host restart to connection_restored: %.2f s\n", took);
    // The restart time is recorded as a test property and printed, not checked.
    RecordProperty("restart_to_restored_seconds", std::to_string(took));
    EXPECT_EQ(status().phase, "connected");
    EXPECT_EQ(status().reconnectCount, 1u);
    EXPECT_TRUE(proxy_serves());
}

TEST_F(Monitor, SilentHealthCheckOnReconnectFailsAndTheMonitorKeepsTrying) {
    connect();
    // With silent health checks each attempt can dial and authenticate, but its health check gets
    // no answer; two failure lines show the monitor tried again after the first.
    host_->set_health_mode(HealthMode::silent);
    host_->drop_all_connections();
    const std::string failed = "reconnect_failed host_node_id=" + id_ + " error=远程网关健康检查超时";
    ASSERT_TRUE(eventually([&] { return test::count_messages(failed) >= 2; }));
    auto s = status();
    EXPECT_EQ(s.phase, "reconnecting");
    EXPECT_EQ(s.phaseLabel, "正在恢复连接");
    EXPECT_EQ(s.message, "远程连接已中断，正在自动恢复。");
    EXPECT_EQ(s.detail, "恢复连接失败：远程网关健康检查超时，将继续重试。");
    EXPECT_EQ(s.error, "远程网关健康检查超时");
    // Failed attempts do not count: reconnectCount stays 0 until a restoration.
    EXPECT_EQ(s.reconnectCount, 0u);

    // Answering health checks again lets a later attempt succeed, and only then does the count
    // become 1.
    host_->set_health_mode(HealthMode::ok);
    ASSERT_TRUE(eventually([&] {
        return test::log_has("connection_restored host_node_id=" + id_ + " reconnect_count=1");
    }));
    EXPECT_EQ(status().phase, "connected");
    EXPECT_EQ(status().error, std::nullopt);
}

TEST_F(Monitor, ASlotEmptiedBySomeoneElseAndNotRefilledCountsAsLost) {
    connect();
    auto refs = lab_.controller.session_refs(id_);
    ASSERT_TRUE(refs);
    // take_connection empties the tunnel's slot behind the monitor's back; closing the taken
    // connection leaves the slot empty, which the monitor must treat as a loss and redial.
    auto taken = refs->tunnel->take_connection();
    ASSERT_TRUE(taken);
    taken->close(0, "taken away");
    ASSERT_TRUE(eventually([&] {
        return test::log_has("connection_restored host_node_id=" + id_ + " reconnect_count=1");
    }));
    EXPECT_TRUE(test::log_has("connection_lost host_node_id=" + id_ + " action=reconnect"));
    EXPECT_TRUE(proxy_serves());
}

TEST_F(Monitor, AConnectionPutInPlaceMeanwhileIsKeptAndWatched) {
    connect();
    auto refs = lab_.controller.session_refs(id_);
    ASSERT_TRUE(refs);
    // The old connection is held so it can be closed after the fresh one is in place.
    auto old = refs->tunnel->current_connection();
    ASSERT_TRUE(old);
    // A tunnel task's own reconnect: a fresh connection replaces the old one before it closes.
    auto fresh = lab_.pool.run(connect_transport(refs->tunnel, refs->endpoint, lab_.controller.timing()));
    ASSERT_TRUE(fresh) << fresh.error().text();
    old->connection.close(0, "replaced");
    // Four seconds without connection_lost show that the close of a connection already replaced in
    // the slot is not taken as a loss.
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(test::log_has_prefix("connection_lost"));
    auto now = refs->tunnel->current_connection();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->connection, fresh.value());
    // And that connection is the one watched now: its loss is noticed and restored.
    fresh.value().close(0, "dropped");
    ASSERT_TRUE(eventually([&] {
        return test::log_has("connection_restored host_node_id=" + id_ + " reconnect_count=1");
    }));
}

TEST_F(Monitor, UserDisconnectIsNoLoss) {
    connect();
    lab_.controller.disconnect_host(id_);
    // Up to 10 s is allowed for the viewer's close to reach the host; code 1 and its reason are
    // what the host recorded.
    ASSERT_TRUE(eventually([&] { return !host_->viewer_closes().empty(); }, 10s));
    auto closes = host_->viewer_closes();
    EXPECT_EQ(closes[0].info.code, 1u);
    EXPECT_EQ(closes[0].info.reason, "viewer disconnect");
    // Longer than the redial pause: a loss would have been logged and redialled by now.
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(test::log_has_prefix("connection_lost"));
    // Exactly one dial in the whole log, that of the first connect.
    EXPECT_EQ(test::count_messages("transport_connect_start"), 1u);
}

}  // namespace
}  // namespace zerny::session
