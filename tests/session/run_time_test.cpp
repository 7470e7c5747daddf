// The run time owns every thread the engine runs on: the pool, the data path and the beacon thread,
// all joined when it ends, also while a session still listens for beacons.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ids.h"
#include "session/beacon.h"
#include "session/controller.h"
#include "session/run_time.h"
#include "session/tunnel.h"
#include "test_env.h"
#include "wait.h"

namespace zerny::session {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

const std::string kHost = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

std::size_t count_named(const std::string& name) {
    const auto names = thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

bool beacon_port_is_free() {
    asio::io_context io;
    udp::socket s(io);
    s.open(udp::v4());
    std::error_code ec;
    s.bind(udp::endpoint(asio::ip::address_v4::any(), lan_beacon_port), ec);
    return !ec;
}

TEST(RunTime, JoinsEveryThreadItStartedAlsoTheBeaconSockets) {
    test::ScopedHome home;
    const auto threads_before = thread_names().size();
    const auto beacon_threads_before = count_named("lan-beacon");
    for (int round = 0; round < 2; ++round) {  // a second run time in the same process starts afresh
        SCOPED_TRACE(round);
        {
            RunTime run_time(2);
            ViewerController controller(run_time);
            EXPECT_EQ(count_named("lan-beacon"), beacon_threads_before + 1);
            HostAddress address;
            address.node_id = *node_key_from_hex(kHost);
            auto tunnel = std::make_shared<TunnelContext>("secret", kHost, address, run_time.executor());
            CancelSignal cancel;
            // The session's listener hears its host: the socket's loop runs on the run time's thread.
            spawn_task(controller.executor(),
                       listen_lan_beacon(tunnel, cancel, controller.timing(), controller.beacon_executor()), "lan_beacon");
            asio::io_context io;
            udp::socket sender(io);
            sender.open(udp::v4());
            const std::string beacon = "ZR1-LAN1 " + kHost + " 7100\n";
            ASSERT_TRUE(test::eventually([&] {
                sender.send_to(asio::buffer(beacon), udp::endpoint(asio::ip::address_v4::loopback(), lan_beacon_port));
                return test::eventually([&] { return tunnel->host_address().addresses.size() == 1; }, 200ms);
            })) << "the listener never heard its host";
            // The run time ends while the listener still listens, as a viewer's run time does.
        }
        EXPECT_EQ(thread_names().size(), threads_before);
        EXPECT_EQ(count_named("lan-beacon"), beacon_threads_before);
        EXPECT_TRUE(beacon_port_is_free());
    }
}

}  // namespace
}  // namespace zerny::session
