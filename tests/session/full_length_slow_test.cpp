// The connect sequence's time limits at their real lengths: 40 s dial, 10 s health reply, 55 s for
// the whole attempt.
#include <gtest/gtest.h>

#include "session/connect_commands.h"
#include "session_lab.h"
#include "store/pairing_code.h"

namespace zerny::session {
namespace {

using namespace std::chrono_literals;

TEST(FullLength, DialGivesUpAfter40Seconds) {
    test::Lab lab(SessionTiming{});
    auto nobody = p2p::SecretKey::generate().public_key();
    // No address at all: the dial waits for one (a LAN beacon) until the limit.
    auto code = store::make_pairing_code({node_key_hex(nobody), {}, "secret"});
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, code, test::free_port_run(), false));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "连接超时(主机可能离线或网络受限)");
}

TEST(FullLength, SilentHealthFailsAfter10Seconds) {
    test::Lab lab(SessionTiming{});
    auto host = lab.start_host("host", host_sim::AuthMode::normal, host_sim::HealthMode::silent);
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), test::free_port_run(), false));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "远程网关健康检查超时");
}

TEST(FullLength, MuteHostHitsThe55SecondDeadline) {
    test::Lab lab(SessionTiming{});
    auto host = lab.start_host("host", host_sim::AuthMode::silent);
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), test::free_port_run(), false));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "连接总耗时超过 55 秒，请检查双方网络后重试");
    EXPECT_TRUE(test::log_has("connect_failed host_node_id=" + node_key_hex(host->node_id()) +
                              " stage=authentication error=连接总耗时超过 55 秒，请检查双方网络后重试"));
}

} // namespace
} // namespace zerny::session
