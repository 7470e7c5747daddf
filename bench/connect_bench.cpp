// Connects from a pairing code to the "connected" status and disconnects again, round after round,
// against a host simulator in this process: real QUIC on loopback, the direct path found by the LAN
// beacon on UDP 11234 of 127.0.0.1, the connect command's body as the main page runs it (no window).
// Figures: median and p90 of the connect (the call until its reply, with "connected" shown) and of
// the disconnect (disconnect_all until the host has seen the viewer's close), in milliseconds. The
// connect's reference is the discovering pause of the program's timing, which every connect waits.
// Rounds: ZERNY_BENCH_CONNECTS (default 30), after one warm-up connect that is not counted.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_sim.h"
#include "session/connect_commands.h"
#include "session/controller.h"
#include "session/run_time.h"
#include "session/timing.h"

using namespace zerny;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value below which `share` of the sorted figures lie (nearest rank).
double rank(std::vector<double> v, double share) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(at, 1, v.size()) - 1];
}

struct Round {
    double connect_ms = 0;
    double disconnect_ms = 0;
};

// One connect and its disconnect; nothing when either did not complete.
std::optional<Round> run_round(session::RunTime& run_time, session::ViewerController& controller,
                               host_sim::HostSim& host) {
    Round round;
    const auto started = Clock::now();
    auto reply = run_time.run(session::connect_viewer(nullptr, controller, host.pairing_code(), std::uint16_t{18390}, false));
    round.connect_ms = ms_since(started);
    if (!reply) {
        std::fprintf(stderr, "connect failed: %s (is UDP port 11234 free for the LAN beacon?)\n",
                     reply.error().text().c_str());
        return std::nullopt;
    }
    if (controller.current_status().phase != "connected") {
        std::fprintf(stderr, "connect replied, but the status shows %s\n", controller.current_status().phase.c_str());
        return std::nullopt;
    }

    const std::size_t closes = host.viewer_closes().size();
    const auto leaving = Clock::now();
    controller.disconnect_all();
    while (host.viewer_closes().size() == closes) {
        if (Clock::now() - leaving > std::chrono::seconds(10)) {
            std::fprintf(stderr, "the host did not see the viewer's close within 10 s\n");
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    round.disconnect_ms = ms_since(leaving);
    return round;
}

} // namespace

int main() {
    const char* env_rounds = std::getenv("ZERNY_BENCH_CONNECTS");
    const int rounds = env_rounds ? std::max(1, std::atoi(env_rounds)) : 30;

    auto home = fs::temp_directory_path() / ("zerny-connect-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::unsetenv("TUNNEL_LAN_BEACON");

    int status = 0;
    {
        // The program's run time (pool and data path); it stops at once at the end: what the host
        // simulator leaves running there is not worth waiting for.
        session::RunTime run_time(session::RunTime::default_pool_threads(), std::chrono::nanoseconds::zero());

        host_sim::HostSimConfig config;
        config.key_file = home / "host.key";
        config.ipv4_only = true;
        config.beacon_target = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), host_sim::kBeaconPort);
        // The host's beacon comes often, so that each dial finds the direct address within the pause.
        config.timing.beacon_interval = std::chrono::milliseconds(20);
        auto host = run_time.run(host_sim::HostSim::start(run_time.executor(), config));
        if (!host) {
            std::fprintf(stderr, "host simulator: %s\n", host.error().text().c_str());
            run_time.stop_pool();
            fs::remove_all(home);
            return 1;
        }
        session::ViewerController controller(run_time);

        double load[3] = {0, 0, 0};
        ::getloadavg(load, 3);
        const double pause_ms = std::chrono::duration<double, std::milli>(session::SessionTiming{}.discovering_pause).count();
        std::printf("connect_bench: %d connects and disconnects (+1 warm-up), direct path on loopback, %u CPUs, "
                    "load %.2f %.2f %.2f\n",
                    rounds, std::thread::hardware_concurrency(), load[0], load[1], load[2]);

        std::vector<double> connects, disconnects;
        bool ok = run_round(run_time, controller, *host.value()).has_value();
        for (int r = 0; ok && r < rounds; ++r) {
            auto round = run_round(run_time, controller, *host.value());
            if (!round) {
                ok = false;
                break;
            }
            connects.push_back(round->connect_ms);
            disconnects.push_back(round->disconnect_ms);
        }
        if (ok) {
            std::printf("connect (pairing code to \"connected\"): median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms "
                        "(reference: the discovering pause, %.0f ms)\n",
                        rank(connects, 0.5), rank(connects, 0.9), rank(connects, 0), rank(connects, 1), pause_ms);
            std::printf("disconnect (until the host saw the close): median %.2f ms, p90 %.2f ms\n", rank(disconnects, 0.5),
                        rank(disconnects, 0.9));
        } else {
            status = 1;
        }
        controller.disconnect_all();
        host.value()->stop();
        run_time.stop_pool();
    }
    fs::remove_all(home);
    return status;
}
