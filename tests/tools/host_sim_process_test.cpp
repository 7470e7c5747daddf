// zerny-host-sim as a program, driven through its standard input and output, and the LAN beacon
// (these tests hold UDP port 11234).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>

#include <map>

#include "child_process.h"
#include "host_sim_support.h"
#include "test_env.h"

namespace zerny {
namespace {

using namespace test;

// Each test gets a one-thread Pool for endpoints and coroutines, and a UDP socket on the beacon
// port of every IPv4 address, which receives whatever beacons the host under test sends.
class BeaconTest : public ::testing::Test {
protected:
    // socket_ is built from io_.io(), so io_ must stay declared before it. Errors land in ec
    // instead of throwing, so a taken port only leaves bound_ false and each test stops at its own
    // ASSERT with a clear message.
    BeaconTest() : socket_(io_.io()) {
        std::error_code ec;
        socket_.open(asio::ip::udp::v4(), ec);
        socket_.bind({asio::ip::address_v4::any(), host_sim::kBeaconPort}, ec);
        bound_ = !ec;
    }
    // The next beacon datagram naming `node_id` (other hosts may be announcing themselves too).
    std::optional<std::string> beacon(const std::string& node_id) {
        // At most 1000 datagrams are read, so a network full of other announcers cannot keep the
        // loop going forever.
        for (int i = 0; i < 1000; ++i) {
            pollfd p{socket_.native_handle(), POLLIN, 0};
            // The test thread polls the socket's handle itself, outside the io_context, and gives
            // up after 10 s without any datagram.
            if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
            char buf[512];
            // A datagram longer than the 512-byte buffer is cut off, and only the part that fits
            // is searched.
            auto n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
            if (n < 0) return std::nullopt;
            std::string text(buf, static_cast<std::size_t>(n));
            // The id only has to appear somewhere in the text; callers compare the whole line
            // themselves.
            if (text.find(node_id) != std::string::npos) return text;
        }
        return std::nullopt;
    }
    // Binds to port 0, so the system picks a free port. On failure it records a non-fatal failure
    // and returns nullptr.
    std::shared_ptr<p2p::Endpoint> viewer() {
        p2p::EndpointOptions o;
        o.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
        auto r = io_.run(p2p::Endpoint::bind(io_.executor(), o));
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : nullptr;
    }

    // Destroyed after io_ and socket_, so the key file outlives every host that uses it.
    TempDir dir_;
    Pool io_{1};
    asio::ip::udp::socket socket_;
    bool bound_ = false;
};

TEST_F(BeaconTest, InProcessHostSendsTheBeaconToItsTarget) {
    ASSERT_TRUE(bound_) << "UDP port 11234 is taken";
    host_sim::HostSimConfig config;
    config.key_file = dir_.path() / "host.key";
    config.ipv4_only = true;
    config.beacon_target = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), host_sim::kBeaconPort);
    // A 50 ms interval makes the first beacon arrive well within beacon()'s 10 s wait.
    config.timing.beacon_interval = std::chrono::milliseconds(50);
    auto host = io_.run(host_sim::HostSim::start(io_.executor(), config));
    ASSERT_TRUE(host.ok()) << host.error().text();
    auto text = beacon(node_key_hex((*host)->node_id()));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "ZR1-LAN1 " + node_key_hex((*host)->node_id()) + " " + std::to_string((*host)->port()) + "\n");
    (*host)->stop();
}

TEST_F(BeaconTest, ProgramIsDrivenThroughItsStandardStreams) {
    ASSERT_TRUE(bound_) << "UDP port 11234 is taken";
    auto key_file = (dir_.path() / "host.key").string();
    std::vector<std::string> args{ZERNY_HOST_SIM_PATH, "--key-file", key_file, "--ipv4-only", "--beacon-target",
                                  "127.0.0.1", "--beacon-interval-ms", "100", "--credential", "abc", "--name", "Demo"};
    std::map<std::string, std::string> info;
    {
        Child host(args);
        // Startup prints key=value lines and then "ready"; anything else before "ready" is
        // ignored.
        while (auto l = host.line()) {
            if (*l == "ready") break;
            auto eq = l->find('=');
            if (eq != std::string::npos) info[l->substr(0, eq)] = l->substr(eq + 1);
        }
        // Four distinct keys are expected; a repeated key overwrites its earlier value and counts
        // once.
        ASSERT_EQ(info.size(), 4u);
        auto id = node_key_from_hex(info["node_id"]);
        ASSERT_TRUE(id);
        EXPECT_TRUE(info["pairing_code"].starts_with("ZR1."));
        EXPECT_EQ(info["invitation_link"], "zerny-viewer://connect?c=" + info["pairing_code"] + "&n=Demo");
        EXPECT_EQ(beacon(info["node_id"]), "ZR1-LAN1 " + info["node_id"] + " " + info["port"] + "\n");

        // The host should now answer the health request with status 503, which the reply checked
        // below confirms.
        host.send("health 503");
        EXPECT_EQ(host.line_starting("ok"), "ok health");

        auto v = viewer();
        auto port = static_cast<std::uint16_t>(std::stoi(info["port"]));
        p2p::TransportAddr addr = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
        auto conn = io_.run(dial(v, *id, {addr}));
        ASSERT_TRUE(conn.ok()) << conn.error().text();
        auto pair = io_.run(conn->open_bi());
        ASSERT_TRUE(pair.ok());
        auto frame = auth_frame("abc");
        ASSERT_TRUE(io_.run(pair->send.write_all(frame)).ok());
        ASSERT_TRUE(io_.run(pair->send.write_all(as_bytes(kHealthRequest))).ok());
        // Reads at most 1 << 16 = 65536 bytes of the reply.
        auto reply = io_.run(read_upto(pair->recv, 1 << 16));
        EXPECT_TRUE(as_text(reply.bytes).starts_with(std::string("\x81\x00", 2) + "HTTP/1.1 503"));
        conn->close(1, "viewer disconnect");
        EXPECT_EQ(host.line_starting("viewer_closed"), "viewer_closed code=1 reason=viewer disconnect");

        // After the restart, dialing the same id at the same address must work again, so the host
        // keeps both its identity and its port.
        host.send("restart 100");
        EXPECT_EQ(host.line_starting("ok"), "ok restart");
        auto again = io_.run(dial(v, *id, {addr}));
        EXPECT_TRUE(again.ok()) << again.error().text();
        if (again.ok()) again->close(1, "viewer disconnect");

        // An unknown command gets an error line but does not end the program, so "quit" is still
        // answered.
        host.send("bogus");
        EXPECT_EQ(host.line_starting("error"), "error unknown command: bogus");
        host.send("quit");
        EXPECT_EQ(host.line_starting("ok"), "ok quit");
        // wait_exit marks the child as reaped, so its destructor neither kills nor waits again.
        EXPECT_EQ(host.wait_exit(), 0);
        v->close();
    }
    // The key file keeps the identity for the next run.
    Child second(args);
    // The first Child has exited and been destroyed at the end of the block; info, kept outside
    // it, still holds the first run's id.
    EXPECT_EQ(second.line_starting("node_id="), "node_id=" + info["node_id"]);
}

TEST_F(BeaconTest, ProgramRefusesBadOptions) {
    // Each set is expected to end the program with status 2, for example a port of 70000, which is
    // above 65535. bad[0] names the failing case.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--auth", "maybe"}, {"--port", "70000"},
                                         {"--beacon-target", "not-an-ip"}, {"--nonsense"}}) {
        std::vector<std::string> args{ZERNY_HOST_SIM_PATH};
        args.insert(args.end(), bad.begin(), bad.end());
        Child c(args);
        EXPECT_EQ(c.wait_exit(), 2) << bad[0];
    }
}

}  // namespace
}  // namespace zerny
