/*
 * Converts bytes to and from unpadded base64url text. The encoder turns each three bytes into four
 * characters and a tail of one or two bytes into two or three. The decoder maps characters through
 * a 256-entry table, decodes whole groups of four first, and then checks the final group apart
 * from them for padding, bad length and nonzero unused bits.
 */
#include "common/base64url.h"

#include <array>

namespace zerny {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Every byte maps to its 6-bit value or to kInvalid; '=' is not in the alphabet, so it maps to
// kInvalid and the decoder must test for kPad before consulting the table.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kTable = make_table();

Error invalid_symbol(std::size_t offset, unsigned char byte) {
    return Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

} // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // This is exactly the unpadded length: 1 byte gives (4+2)/3 = 2 characters, 2 bytes give 3,
    // and 3 bytes give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // A lone trailing byte yields two characters, the second holding the byte's low two bits
    // followed by four zero bits.
    if (bytes.size() - i == 1) {
        std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
    }
    return out;
}

// The body is decoded in whole groups of four; the last group (one to four characters, which might
// hold padding) is examined on its own, so that each fault gets the message that names it best.
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    const std::size_t size = text.size();
    const std::size_t rem = size % 4;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    // A stray character at the very end (a line feed, say) is the likeliest cause of a bad length.
    if (rem == 1 && at(size - 1) != kPad && kTable[at(size - 1)] == kInvalid) return invalid_symbol(size - 1, at(size - 1));

    std::size_t body = size - rem;
    // With no remainder, the last full group is kept out of the body so that a group such as
    // "QQ==" reaches the tail checks.
    if (rem == 0) body = size >= 4 ? size - 4 : 0;

    std::vector<std::uint8_t> out;
    out.reserve(size / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t m = kTable[at(i + k)];
            if (m == kInvalid) return invalid_symbol(i + k, at(i + k));
            v = v << 6 | m;
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }

    std::size_t morsels = 0, padding = 0, first_pad = 0;
    std::uint8_t values[4] = {0, 0, 0, 0};
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < size; ++k) {
        unsigned char b = at(body + k);
        if (b == kPad) {
            if (k < 2) return invalid_symbol(body + k, b);
            if (padding == 0) first_pad = k;
            ++padding;
            continue;
        }
        // A symbol after padding is reported at the first '=', not at itself.
        if (padding > 0) return invalid_symbol(body + first_pad, kPad);
        std::uint8_t m = kTable[b];
        if (m == kInvalid) return invalid_symbol(body + k, b);
        last_symbol = b;
        values[morsels++] = m;
    }
    // Fewer than two symbols in the tail cannot hold a byte, and the reported length leaves out
    // any padding. Empty input is allowed and decodes to nothing.
    if (size != 0 && morsels < 2) return Error("Invalid input length: " + std::to_string(body + morsels));
    if (padding > 0) return Error("Invalid padding");

    std::uint32_t v = std::uint32_t(values[0]) << 18 | std::uint32_t(values[1]) << 12 | std::uint32_t(values[2]) << 6 | values[3];
    // Example: "QR" gives v = 0x411000, whole = 1 and unused = 0xFFFF, so the set bit 0x1000 is
    // refused as invalid last symbol 82 at offset 1; "QQ" gives v = 0x410000 and the single byte
    // 0x41.
    std::size_t whole = morsels * 6 / 8;
    std::uint32_t unused = whole == 3 ? 0 : (0xFFFFFFu >> (whole * 8));
    if (v & unused) return Error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                                 std::to_string(body + morsels - 1) + ".");
    for (std::size_t k = 0; k < whole; ++k) out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * k)));
    return out;
}

} // namespace zerny
