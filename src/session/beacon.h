// The LAN beacon listener: hears the hosts that announce themselves on the local network (UDP port
// 11234 of every IPv4 interface) and adds the session's host, when heard, as a direct address to
// dial. A heard address is only a candidate: the dial still makes the host prove its key.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "session/beacon_parse.h"
#include "session/session_tasks.h"

namespace zerny::session {

inline constexpr std::uint16_t lan_beacon_port = 11234;
inline constexpr std::size_t lan_beacon_buffer_bytes = 256;
// At most this many addresses learnt from beacons per session; the least recently heard goes
// first, so a flood of forged beacons cannot grow the address set without bound.
inline constexpr std::size_t lan_beacon_max_learnt = 16;
// A learnt address heard again is logged at most this often; a new one at once.
inline constexpr std::chrono::seconds lan_beacon_repeat_log_interval{5};

// listen_lan_beacon (session_tasks.h) ends when `cancel` fires, when "TUNNEL_LAN_BEACON" is "0",
// when the port cannot be bound (another session's listener has it) or when receiving fails.

}  // namespace zerny::session
