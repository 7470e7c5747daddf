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

#include "host_sim_support.h"
#include "test_env.h"

namespace zerny {
namespace {

using namespace test;

// A child process with pipes to its standard input and output.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        // Built before fork: the child of a threaded process must not allocate.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ~Child() {
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_ >= 0) ::close(from_child_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void send(const std::string& line) {
        auto text = line + "\n";
        ASSERT_EQ(::write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line of output, or nothing when the child says nothing for `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                auto l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_child_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            auto n = ::read(from_child_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The next line beginning with `prefix`, skipping others.
    std::optional<std::string> line_starting(std::string_view prefix) {
        while (auto l = line())
            if (l->starts_with(prefix)) return l;
        return std::nullopt;
    }
    int wait_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
    bool reaped_ = false;
    std::string buf_;
};

class BeaconTest : public ::testing::Test {
protected:
    BeaconTest() : socket_(io_.io()) {
        std::error_code ec;
        socket_.open(asio::ip::udp::v4(), ec);
        socket_.bind({asio::ip::address_v4::any(), host_sim::kBeaconPort}, ec);
        bound_ = !ec;
    }
    // The next beacon datagram naming `node_id` (other hosts may be announcing themselves too).
    std::optional<std::string> beacon(const std::string& node_id) {
        for (int i = 0; i < 1000; ++i) {
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
            char buf[512];
            auto n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
            if (n < 0) return std::nullopt;
            std::string text(buf, static_cast<std::size_t>(n));
            if (text.find(node_id) != std::string::npos) return text;
        }
        return std::nullopt;
    }
    std::shared_ptr<p2p::Endpoint> viewer() {
        p2p::EndpointOptions o;
        o.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
        auto r = io_.run(p2p::Endpoint::bind(io_.executor(), o));
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : nullptr;
    }

    TempDir dir_;
    IoThread io_;
    asio::ip::udp::socket socket_;
    bool bound_ = false;
};

TEST_F(BeaconTest, InProcessHostSendsTheBeaconToItsTarget) {
    ASSERT_TRUE(bound_) << "UDP port 11234 is taken";
    host_sim::HostSimConfig config;
    config.key_file = dir_.path() / "host.key";
    config.ipv4_only = true;
    config.beacon_target = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), host_sim::kBeaconPort);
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
        while (auto l = host.line()) {
            if (*l == "ready") break;
            auto eq = l->find('=');
            if (eq != std::string::npos) info[l->substr(0, eq)] = l->substr(eq + 1);
        }
        ASSERT_EQ(info.size(), 4u);
        auto id = node_key_from_hex(info["node_id"]);
        ASSERT_TRUE(id);
        EXPECT_TRUE(info["pairing_code"].starts_with("ZR1."));
        EXPECT_EQ(info["invitation_link"], "zerny-viewer://connect?c=" + info["pairing_code"] + "&n=Demo");
        EXPECT_EQ(beacon(info["node_id"]), "ZR1-LAN1 " + info["node_id"] + " " + info["port"] + "\n");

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
        auto reply = io_.run(read_upto(pair->recv, 1 << 16));
        EXPECT_TRUE(as_text(reply.bytes).starts_with(std::string("\x81\x00", 2) + "HTTP/1.1 503"));
        conn->close(1, "viewer disconnect");
        EXPECT_EQ(host.line_starting("viewer_closed"), "viewer_closed code=1 reason=viewer disconnect");

        host.send("restart 100");
        EXPECT_EQ(host.line_starting("ok"), "ok restart");
        auto again = io_.run(dial(v, *id, {addr}));
        EXPECT_TRUE(again.ok()) << again.error().text();
        if (again.ok()) again->close(1, "viewer disconnect");

        host.send("bogus");
        EXPECT_EQ(host.line_starting("error"), "error unknown command: bogus");
        host.send("quit");
        EXPECT_EQ(host.line_starting("ok"), "ok quit");
        EXPECT_EQ(host.wait_exit(), 0);
        v->close();
    }
    // The key file keeps the identity for the next run.
    Child second(args);
    EXPECT_EQ(second.line_starting("node_id="), "node_id=" + info["node_id"]);
}

TEST_F(BeaconTest, ProgramRefusesBadOptions) {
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
