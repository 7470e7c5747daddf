// The LAN beacon listener: hears the hosts that announce themselves on the local network (UDP port
// 11234 of every IPv4 interface) and adds the session's host, when heard, as a direct address to
// dial. A heard address is only a candidate: the dial still makes the host prove its key.
//
// Only one socket of the machine can hold the port, so the program holds one for all its listeners:
// a session's and the next attempt's, for the same host or for others. It is opened when the first
// listener starts and closed when the last one ends; each listener keeps its own host and lines.
// The socket's receive loop runs on a thread of its own, the run time's beacon thread, so a beacon
// is handled where it is received and wakes no thread of the run time's pool. When the last
// listener leaves it waits, briefly, until the port is free again.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "session/beacon_parse.h"
#include "session/engine_log.h"
#include "session/session_tasks.h"

namespace zerny::session {

inline constexpr std::uint16_t lan_beacon_port = 11234;
inline constexpr std::size_t lan_beacon_buffer_bytes = 256;
// At most this many addresses learnt from beacons per session; the least recently heard goes
// first, so a flood of forged beacons cannot grow the address set without bound.
inline constexpr std::size_t lan_beacon_max_learnt = 16;
// Beacon lines written per SessionTiming::beacon_log_interval, over all listeners. A host beacons
// about once a second: this logs every beacon of five hosts each heard by a session and a new
// attempt at once, while a flood costs the log at most about 1.3 KB/s (the 5 MiB file then lasts
// about an hour instead of minutes).
inline constexpr std::size_t lan_beacon_lines_per_interval = 100;

// The beacon lines' budget: lan_beacon_lines_per_interval per interval, over all listeners.
struct BeaconLineBudget : LineBudget {
    explicit BeaconLineBudget(std::chrono::nanoseconds interval, std::size_t lines = lan_beacon_lines_per_interval)
        : LineBudget(interval, lines) {}
};

// The thread the beacon socket's receive loop runs on (named "lan-beacon"); idle, it sleeps in the
// kernel. The run time owns the program's (session/run_time.h). Going, it stops the loop: a socket
// still open then closes.
class BeaconThread {
public:
    BeaconThread();
    ~BeaconThread();
    BeaconThread(const BeaconThread&) = delete;
    BeaconThread& operator=(const BeaconThread&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

// listen_lan_beacon (session_tasks.h) ends when `cancel` fires, when "TUNNEL_LAN_BEACON" is "0",
// when the port cannot be bound (another program holds it) or when receiving fails. The socket's
// loop runs on `beacon_thread` (a BeaconThread's executor); without one (an engine built without
// a run time, as tests build it), on one BeaconThread of the process, joined when it ends.

}  // namespace zerny::session
