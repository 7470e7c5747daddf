// Reading the LAN beacon a host broadcasts: "ZR1-LAN1 <node identity> <port> [anything...]".
// Kept apart from the listener so the rules can be checked without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerny::session {

inline constexpr std::string_view lan_beacon_tag = "ZR1-LAN1";

// The payload read as UTF-8 (invalid sequences become U+FFFD, one per maximal invalid subpart)
// and cut at every run of Unicode White_Space; empty pieces are dropped.
std::vector<std::string> split_beacon_words(std::span<const std::uint8_t> payload);

// Decimal digits with at most one leading '+', value 1..65535; anything else gives nothing.
std::optional<std::uint16_t> parse_beacon_port(std::string_view word);

// The announced port when the payload is a beacon of `host_node_id`: word 1 is exactly the tag,
// word 2 exactly the identity (byte for byte, so another letter case is another host), word 3 a
// valid port. Later words are ignored.
std::optional<std::uint16_t> parse_lan_beacon(std::span<const std::uint8_t> payload,
                                              std::string_view host_node_id);
// The same on a payload already cut into words (one datagram, several listeners).
std::optional<std::uint16_t> parse_lan_beacon_words(const std::vector<std::string>& words,
                                                    std::string_view host_node_id);

}  // namespace zerny::session
