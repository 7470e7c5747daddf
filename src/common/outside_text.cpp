/*
 * Makes outside text fit for one log line. It walks the text by well-formed UTF-8 sequences,
 * copying printable ones and escaping control characters and each ill-formed byte. It stops with
 * "…" before any unit that would go past `max_bytes` of the input.
 */
#include "common/outside_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace zerny {

namespace {

// Length of the well-formed UTF-8 sequence at `at` and its scalar value, or 0 when ill-formed.
std::size_t sequence_at(std::string_view s, std::size_t at, char32_t& scalar) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(at);
    std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                       : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > s.size()) return 0;
    if (length == 1) {
        scalar = b0;
        return 1;
    }
    // These are the lead byte's payload bits: mask 0x1F for two bytes, 0x0F for three and 0x07 for
    // four.
    char32_t c = b0 & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
    scalar = c;
    return length;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

} // namespace

std::string outside_text(std::string_view text, std::size_t max_bytes) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes) + 8);
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        std::size_t length = sequence_at(text, at, c);
        // The limit counts input bytes, not output bytes. With a limit of 120, a three-byte
        // character at offset 118 would end at 121, so the text is cut before it; escapes may
        // still make the output longer than the limit.
        if (at + (length ? length : 1) > max_bytes) {
            out += "…";
            break;
        }
        char escape[12];
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[at]));
            out += escape;
            // Only the one byte is consumed, so each byte of a broken sequence gets its own \xNN.
            length = 1;
        } else if (is_control(c)) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

} // namespace zerny
