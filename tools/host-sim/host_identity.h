// The host simulator's identity and what it hands out: the key file, the access credential, the
// pairing code and the invitation link.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64url.h"
#include "common/error.h"
#include "platform/p2p/endpoint.h"

namespace zerny::host_sim {

// Reads the node key from `path`, or creates it there (mode 0600, in a folder created as needed)
// when the file does not exist. The file holds the 32-byte seed as 64 hex digits and a line feed.
Result<p2p::SecretKey> load_or_create_key(const std::filesystem::path& path);

// A credential derived from the key, so a restarted host hands out the same pairing code.
std::string derived_credential(const p2p::SecretKey& key);

// URL-safe Base64 without padding.
inline std::string base64url(std::span<const std::uint8_t> bytes) { return base64url_encode(bytes); }

// "ZR1." + base64url of {"n": hex id, "r": [relay urls], "t": credential}.
std::string make_pairing_code(const p2p::NodeId& id, const std::vector<std::string>& relays,
                              std::string_view credential);

// "zerny-viewer://connect?c=<code>" with "&n=<name>" when a name is given (percent-encoded).
std::string make_invitation_link(std::string_view pairing_code, std::string_view name);

// The LAN beacon text: "ZR1-LAN1 <id> <port>\n".
std::string beacon_text(const p2p::NodeId& id, std::uint16_t port);

}  // namespace zerny::host_sim
