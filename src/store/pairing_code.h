// Pairing codes: "ZR1." followed by URL-safe unpadded Base64 of a JSON PairingPayload.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ids.h"

namespace zerny::store {

// What a pairing code carries. JSON keys n, r, t (object form) or an array of two or three elements.
struct PairingPayload {
    std::string n;              // the host's node identity: 64 hex digits
    std::vector<std::string> r; // relay URLs of the host (the connect sequence keeps those that parse)
    std::string t;              // the access credential; absent in the code means empty

    bool operator==(const PairingPayload&) const = default;
};

inline constexpr std::string_view kPairingCodePrefix = "ZR1.";

// Decodes a pairing code, tolerating Unicode white space around it. Errors:
// "配对码格式错误(应以 ZR1. 开头)"; "配对码编码无效" over the Base64 decoder's message;
// "配对码内容无效" over the JSON reader's message.
Result<PairingPayload> parse_pairing_code(std::string_view code);

// Turns a payload's `n` into the host's 32-byte key. Errors: "配对码设备标识长度错误" when it is not
// 64 bytes long; "invalid digit found in string" when any byte is not a hexadecimal digit.
Result<NodeKey> parse_host_node_id(std::string_view text);

// The payload's JSON text under the reading rules above (exposed for tests and the host simulator's
// tools; the payload is written with the keys n, r, t in that order).
Result<PairingPayload> pairing_payload_from_json(std::string_view json);
std::string pairing_payload_to_json(const PairingPayload& payload);

// A pairing code for `payload` ("ZR1." + Base64url of its JSON), as the microscope's side makes it.
std::string make_pairing_code(const PairingPayload& payload);

} // namespace zerny::store
