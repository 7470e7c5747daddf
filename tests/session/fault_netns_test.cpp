// ctest-properties: LABELS slow TIMEOUT 600
// Fault tests: the viewer (this process, its threads moved into one network namespace) and the
// host simulator with a relay (programs in a second namespace), joined by a veth pair. UDP between
// them is blocked, the link is cut and restored, and loss and delay are added; each time the
// session must end up serving the proxy again with its data intact.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "netns.h"
#include "session/connect_commands.h"
#include "session_lab.h"
#include "wait.h"

namespace zerny::session {
namespace {

using namespace std::chrono_literals;
using test::roomy_timing;

using zerny::test::ChildProcess;
using zerny::test::NetnsPair;

using zerny::test::eventually;

// The build's own programs, found beside this test program's build folder.
std::filesystem::path built_program(const std::string& relative) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return self.parent_path().parent_path().parent_path() / relative;
}

constexpr std::uint16_t kHostPort = 4433;
constexpr std::uint16_t kRelayPort = 3340;

class NetnsFault : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = NetnsPair::unavailable_reason()) GTEST_SKIP() << *reason;
        host_sim_ = built_program("tools/host-sim/zerny-host-sim");
        relay_bin_ = built_program("tools/relay/zerny-relay");
        if (!std::filesystem::exists(host_sim_) || !std::filesystem::exists(relay_bin_))
            GTEST_SKIP() << "zerny-host-sim or zerny-relay not built next to this test";

        pair_.emplace();
        relay_url_ = std::string("http://") + NetnsPair::host_address + ":" + std::to_string(kRelayPort) + "/";
        relay_ = std::make_unique<ChildProcess>(
            pair_->in_ns(pair_->host_ns(), {relay_bin_.string(), "--bind", NetnsPair::host_address, "--port",
                                            std::to_string(kRelayPort)}),
            home_.root() / "relay.out");
        ASSERT_TRUE(relay_->wait_for_output("listening on", 10s)) << relay_->output();
        host_ = std::make_unique<ChildProcess>(
            pair_->in_ns(pair_->host_ns(),
                         {host_sim_.string(), "--key-file", (home_.root() / "host.key").string(), "--ipv4-only",
                          "--port", std::to_string(kHostPort), "--relay", relay_url_, "--beacon-target",
                          std::string(NetnsPair::viewer_address) + ":11234", "--beacon-interval-ms", "200"}),
            home_.root() / "host.out");
        ASSERT_TRUE(host_->wait_for_output("\nready", 20s)) << host_->output();
        auto out = host_->output();
        auto at = out.find("pairing_code=");
        ASSERT_NE(at, std::string::npos);
        pairing_code_ = out.substr(at + 13, out.find('\n', at) - at - 13);
        at = out.find("node_id=");
        host_id_ = out.substr(at + 8, 64);

        // From here on this thread, and the pool's threads it starts, live in the viewer namespace.
        enter_.emplace(pair_->viewer_ns());
        pool_.emplace(4);
        controller_.emplace(pool_->executor(), roomy_timing());
        port_ = test::free_port_run();
        ASSERT_NE(port_, 0);
        auto reply = pool_->run(connect_viewer(nullptr, *controller_, pairing_code_, port_, false));
        ASSERT_TRUE(reply) << reply.error().text();
    }

    void TearDown() override {
        if (controller_) {
            controller_->disconnect_all();
            std::this_thread::sleep_for(300ms);
        }
        controller_.reset();
        pool_.reset();
        enter_.reset();
        host_.reset();
        relay_.reset();
        pair_.reset();
    }

    ViewerStatus status() { return controller_->session_status(host_id_).value(); }
    bool download_intact(std::size_t size) {
        auto ex = test::tcp_exchange(port_, test::get_request(port_, "/downloads/tasks/7/file?size=" + std::to_string(size)));
        auto body = test::reply_body(ex.reply);
        return ex.reply.rfind("HTTP/1.1 200", 0) == 0 && body && test::is_download_pattern(*body, size);
    }

    zerny::test::ScopedHome home_;
    std::filesystem::path host_sim_, relay_bin_;
    std::optional<NetnsPair> pair_;
    std::unique_ptr<ChildProcess> relay_, host_;
    std::string relay_url_, pairing_code_, host_id_;
    std::optional<NetnsPair::Enter> enter_;
    std::optional<test::Pool> pool_;
    std::optional<ViewerController> controller_;
    std::uint16_t port_ = 0;
};

TEST_F(NetnsFault, BlockedUdpMovesTheSessionToTheRelay) {
    const std::string direct = std::string(NetnsPair::host_address) + ":" + std::to_string(kHostPort);
    ASSERT_TRUE(eventually([&] { return status().transportKind.has_value(); }, 15s));
    pair_->block_udp(true);
    // Either the connection moves its path or it is lost and restored; either way over the relay.
    ASSERT_TRUE(eventually([&] {
        auto s = status();
        return s.phase == "connected" && s.transportKind == "中继" && s.transportDetail == relay_url_;
    }, 150s)) << viewer_status_to_json(status());
    EXPECT_TRUE(test::log_has("transport_path host_node_id=" + host_id_ + " path=中继 (" + relay_url_ + ")"));
    EXPECT_TRUE(download_intact(1 << 20));
}

TEST_F(NetnsFault, LinkCutForTenSecondsHealsAndALaterRequestArrivesWhole) {
    ASSERT_TRUE(download_intact(256 * 1024));
    pair_->set_link(false);
    std::this_thread::sleep_for(10s);
    pair_->set_link(true);
    ASSERT_TRUE(eventually([&] { return status().phase == "connected"; }, 120s)) << viewer_status_to_json(status());
    // A request made after the cut: every byte arrives (the proxy may need a fresh stream first).
    ASSERT_TRUE(eventually([&] { return download_intact(4 << 20); }, 90s));
}

TEST_F(NetnsFault, TwentyMebibytesThroughLossAndDelayArriveIntact) {
    const auto shaping = pair_->impair(5, 50);
    if (shaping == NetnsPair::Shaping::loss_only)
        std::printf("[ note     ] tc netem is not available in this kernel: 5 %% loss only, no delay\n");
    EXPECT_TRUE(download_intact(20u << 20));
}

}  // namespace
}  // namespace zerny::session
