// Fault tests: the viewer (this process, its threads moved into one network namespace) and the
// host simulator with a relay (programs in a second namespace), joined by a veth pair. UDP between
// them is blocked, everything is dropped for a while, the link is cut and restored, and loss and
// delay are added; each time the session must end up serving the proxy again with its data intact.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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

    // Kills the host (no word to the viewer) and measures until the session shows the loss.
    double seconds_until_loss_shown_after_kill() {
        const auto killed = std::chrono::steady_clock::now();
        ::kill(-host_->pid(), SIGKILL);
        EXPECT_TRUE(eventually([&] { return status().phase == "reconnecting"; }, 60s));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    }

    // The download read as a slow browser reads it: small pieces with pauses, through a small
    // receive buffer, so that the proxy waits on the browser and the stream's window fills up.
    bool slow_download_intact(std::size_t size) {
        Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        int rcvbuf = 32 * 1024;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        timeval tv{60, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        auto request = test::get_request(port_, "/downloads/tasks/7/file?size=" + std::to_string(size));
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::string reply;
        char buf[8192];
        for (int reads = 0;; ++reads) {
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
            if (reads % 4 == 0) std::this_thread::sleep_for(1ms);
        }
        auto body = test::reply_body(reply);
        if (!body || body->size() != size) {
            std::printf("[ note     ] got %zu of %zu body bytes\n", body ? body->size() : 0, size);
            return false;
        }
        return reply.rfind("HTTP/1.1 200", 0) == 0 && test::is_download_pattern(*body, size);
    }

    // A download read as fast as it comes, on a thread of its own, its progress visible meanwhile.
    class Download {
    public:
        Download(std::uint16_t port, std::size_t size) : size_(size), thread_([this, port] { run(port); }) {}
        ~Download() {
            if (thread_.joinable()) thread_.join();
        }
        std::size_t received() const { return received_; }
        // Waits for the reply's end: whether it came whole, with its status and every byte right.
        bool intact() {
            if (thread_.joinable()) thread_.join();
            if (body_bytes_ != size_) std::printf("[ note     ] got %zu of %zu body bytes\n", body_bytes_, size_);
            return intact_;
        }

    private:
        void run(std::uint16_t port) {
            Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
            timeval tv{60, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
            auto request = test::get_request(port, "/downloads/tasks/7/file?size=" + std::to_string(size_));
            if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                return;
            std::string reply;
            std::vector<char> buf(64 * 1024);
            for (;;) {
                ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
                if (n <= 0) break;
                reply.append(buf.data(), static_cast<std::size_t>(n));
                received_ = reply.size();
            }
            auto body = test::reply_body(reply);
            body_bytes_ = body ? body->size() : 0;
            intact_ = reply.rfind("HTTP/1.1 200", 0) == 0 && body_bytes_ == size_ &&
                      test::is_download_pattern(*body, size_);
        }

        const std::size_t size_;
        std::atomic<std::size_t> received_{0};
        std::size_t body_bytes_ = 0;
        bool intact_ = false;
        std::thread thread_;
    };

    // The session still runs on the connection it was given: nothing was lost or dialled again.
    void expect_first_connection_kept() {
        EXPECT_EQ(test::log_messages_starting({"connection_lost "}), std::vector<std::string>{});
        EXPECT_EQ(test::log_messages_starting({"transport_connect_start "}).size(), 1u);
        auto s = status();
        EXPECT_EQ(s.phase, "connected");
        EXPECT_EQ(s.reconnectCount, 0u);
    }

    // The host page's live image meanwhile: a small request every 100 ms, each on its own stream.
    class LiveImage {
    public:
        explicit LiveImage(std::uint16_t port)
            : thread_([this, port] {
                  while (!stop_) {
                      auto ex = test::tcp_exchange(port, test::get_request(port, "/camera/live.svg"));
                      if (ex.reply.rfind("HTTP/1.1 200", 0) == 0) ++answered_;
                      std::this_thread::sleep_for(100ms);
                  }
              }) {}
        ~LiveImage() {
            stop_ = true;
            thread_.join();
        }
        int answered() const { return answered_; }

    private:
        std::atomic<bool> stop_{false};
        std::atomic<int> answered_{0};
        std::thread thread_;
    };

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

// Rate limits as a slower network has them: a token bucket with a tail-drop queue on the link.
struct Limit {
    const char* rate;
    const char* burst;
    const char* latency;
};

// Shown in the test's name, e.g. "rate 40mbit burst 64kb latency 50ms".
void PrintTo(const Limit& limit, std::ostream* out) {
    *out << "rate " << limit.rate << " burst " << limit.burst << " latency " << limit.latency;
}

class NetnsLimitedLink : public NetnsFault, public ::testing::WithParamInterface<Limit> {};

TEST_P(NetnsLimitedLink, SlowlyReadDownloadsArriveWholeBesideTheLiveImage) {
    const auto limit = GetParam();
    pair_->limit_rate(limit.rate, limit.burst, limit.latency);
    LiveImage live(port_);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(slow_download_intact(4u << 20)) << "download " << i;
    EXPECT_TRUE(download_intact(8u << 20));
    EXPECT_GT(live.answered(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tbf, NetnsLimitedLink,
                         ::testing::Values(Limit{"40mbit", "64kb", "50ms"}, Limit{"100mbit", "32kb", "5ms"},
                                           Limit{"10mbit", "16kb", "20ms"}));

TEST_F(NetnsFault, ALimitRemovedMidTransferLetsTheDownloadFinish) {
    pair_->limit_rate("10mbit", "16kb", "20ms");
    std::atomic<bool> intact{false};
    std::thread reader([&] { intact = slow_download_intact(8u << 20); });
    std::this_thread::sleep_for(2s);  // about a quarter of it is through
    pair_->remove_rate_limit();
    reader.join();
    EXPECT_TRUE(intact);
}

TEST_F(NetnsFault, BurstsOfLossLeaveEveryDownloadWhole) {
    // 150 ms without any UDP in every 1.5 s: a tenth of the time, lost in bursts, as a radio link
    // that fades loses it.
    std::atomic<bool> stop{false};
    std::thread fader([&] {
        while (!stop) {
            std::this_thread::sleep_for(1350ms);
            pair_->block_udp(true);
            std::this_thread::sleep_for(150ms);
            pair_->block_udp(false);
        }
    });
    LiveImage live(port_);
    bool first = slow_download_intact(4u << 20);
    bool second = download_intact(8u << 20);
    stop = true;
    fader.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

// Outages of the whole link, as a Wi-Fi that roams or a cable pulled and plugged back in has them:
// every packet of both sides is lost for the outage's length, in the middle of a download.
class NetnsOutage : public NetnsFault, public ::testing::WithParamInterface<std::chrono::seconds> {};

TEST_P(NetnsOutage, ADownloadGoesOnAfterTheOutageOnTheSameConnection) {
    const auto outage = GetParam();
    // 2 MB/s, so that the download is still under way when the link goes and when it comes back.
    pair_->limit_rate("16mbit", "32kb", "50ms");
    constexpr std::size_t kSize = 6u << 20;
    Download download(port_, kSize);
    ASSERT_TRUE(eventually([&] { return download.received() >= (1u << 20); }, 60s));
    pair_->drop_all(true);
    const std::size_t before = download.received();
    std::this_thread::sleep_for(outage);  // the outage itself, not a wait for a state
    const std::size_t during = download.received() - before;  // what was already on this side
    pair_->drop_all(false);
    const auto restored = std::chrono::steady_clock::now();
    EXPECT_TRUE(download.intact());
    const double rest = std::chrono::duration<double>(std::chrono::steady_clock::now() - restored).count();
    std::printf("[ measure  ] %lld s outage after %zu bytes (%zu more during it); the rest took %.2f s\n",
                static_cast<long long>(outage.count()), before, during, rest);
    EXPECT_LT(before + during, kSize);  // the outage cut the transfer, not its end
    expect_first_connection_kept();
}

INSTANTIATE_TEST_SUITE_P(Lengths, NetnsOutage, ::testing::Values(2s, 5s, 8s),
                         [](const ::testing::TestParamInfo<std::chrono::seconds>& info) {
                             return std::to_string(info.param.count()) + "s";
                         });

TEST_F(NetnsFault, AnIdleSessionKeepsItsConnectionThroughRepeatedShortDrops) {
    ASSERT_TRUE(eventually([&] { return status().phase == "connected"; }, 15s));
    // 1.5 s of nothing in every 4 s, for 24 s: the keep-alives of either side fall into drops.
    for (int i = 0; i < 6; ++i) {
        pair_->drop_all(true);
        std::this_thread::sleep_for(1500ms);
        pair_->drop_all(false);
        std::this_thread::sleep_for(2500ms);
    }
    EXPECT_TRUE(download_intact(1 << 20));
    expect_first_connection_kept();
}

// What the session is doing when its host is killed.
enum class Traffic { live_image, download };

void PrintTo(Traffic t, std::ostream* out) { *out << (t == Traffic::live_image ? "live image" : "download"); }

class NetnsKilledHost : public NetnsFault, public ::testing::WithParamInterface<Traffic> {};

TEST_P(NetnsKilledHost, IsNoticedWithinSeconds) {
    ASSERT_TRUE(eventually([&] { return status().phase == "connected"; }, 15s));
    std::optional<LiveImage> live;
    std::optional<Download> download;
    if (GetParam() == Traffic::live_image) {
        live.emplace(port_);
        ASSERT_TRUE(eventually([&] { return live->answered() > 2; }, 30s));
    } else {
        pair_->limit_rate("16mbit", "32kb", "50ms");  // far from its end when the host dies
        download.emplace(port_, 64u << 20);
        ASSERT_TRUE(eventually([&] { return download->received() >= (1u << 20); }, 60s));
    }
    // The silence in what the host was sending is asked into within a second, and 12 s of
    // unanswered asks say the host is gone (the idle timeout alone would take 30 s, the next
    // idle keep-alive and the 12 s 22 s).
    const double seconds = seconds_until_loss_shown_after_kill();
    std::printf("[ measure  ] host killed to reconnecting: %.2f s\n", seconds);
    EXPECT_TRUE(test::log_has("connection_lost host_node_id=" + host_id_ + " action=reconnect"));
    EXPECT_LT(seconds, 15.0);
}

INSTANTIATE_TEST_SUITE_P(Under, NetnsKilledHost, ::testing::Values(Traffic::live_image, Traffic::download),
                         [](const ::testing::TestParamInfo<Traffic>& info) {
                             return std::string(info.param == Traffic::live_image ? "LiveImage" : "Download");
                         });

TEST_F(NetnsFault, AKilledHostOfAQuietSessionIsNoticedAfterTheNextKeepAlive) {
    ASSERT_TRUE(eventually([&] { return status().phase == "connected"; }, 15s));
    // Quiet: the connect's last replies came a while ago (a host that dies just after sending is
    // asked into at once, as under traffic).
    std::this_thread::sleep_for(3s);
    // Nothing waits for an answer until the 10 s keep-alive asks; 12 s of unanswered asks follow.
    const double seconds = seconds_until_loss_shown_after_kill();
    std::printf("[ measure  ] host killed to reconnecting, quiet session: %.2f s\n", seconds);
    EXPECT_LT(seconds, 25.0);
}

}  // namespace
}  // namespace zerny::session
