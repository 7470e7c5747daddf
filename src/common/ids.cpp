/*
 * Converts node keys to and from hexadecimal, and shortens identities for display by counting
 * characters through their starting byte offsets.
 */
#include "common/ids.h"

#include "common/text.h"

#include <vector>

namespace zerny {

namespace {
// Byte offsets of each UTF-8 character's start; invalid bytes count as one character each.
std::vector<std::size_t> char_starts(std::string_view s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size();) {
        starts.push_back(i);
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte alone (2, 3 or 4 by its high bits); continuation
        // bytes are not checked, and any other byte counts as one character.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text counts each of its remaining bytes as a
        // character.
        if (i + len > s.size()) len = 1;
        i += len;
    }
    return starts;
}
} // namespace

std::string node_key_hex(const NodeKey& key) { return hex_bytes(key); }

std::optional<NodeKey> node_key_from_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    NodeKey key{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return key;
}

std::string abbreviate_id(std::string_view id) {
    auto starts = char_starts(id);
    if (starts.size() < 19) return std::string(id);
    // For 19 or more characters, this keeps the bytes before the ninth character, then everything
    // from the start of the sixth character from the end.
    std::string out(id.substr(0, starts[8]));
    out += "...";
    out += id.substr(starts[starts.size() - 6]);
    return out;
}

} // namespace zerny
