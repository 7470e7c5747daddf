/*
 * Writes a text as a quoted JSON string. Well-formed UTF-8 sequences are copied byte for byte, and
 * the quotation mark, the backslash and C0 controls are escaped. A length scan also says how many
 * bytes an ill-formed sequence spans, and each such span becomes one U+FFFD.
 */
#include "common/json_string.h"

#include <cstdint>
#include <cstdio>

namespace zerny {

namespace {

// How many bytes of `text` from `at` form a well-formed character (1 to 4), or, when they form
// none, minus the length of the part that still could have begun one (at least 1).
int character_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    int length = 0;
    // These second-byte ranges exclude overlong forms (E0 needs A0 or more, F0 needs 90 or more),
    // surrogates (ED goes only up to 9F) and values past U+10FFFF (F4 goes only up to 8F).
    std::uint8_t low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead == 0xe0) length = 3, low = 0xa0;
    else if (lead >= 0xe1 && lead <= 0xef) length = 3, high = lead == 0xed ? 0x9f : 0xbf;
    else if (lead == 0xf0) length = 4, low = 0x90;
    else if (lead >= 0xf1 && lead <= 0xf4) length = 4, high = lead == 0xf4 ? 0x8f : 0xbf;
    else return -1;
    int taken = 1;
    while (taken < length && at + taken < text.size()) {
        const std::uint8_t next = byte(at + taken);
        if (taken == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xbf)) break;
        ++taken;
    }
    // Example: E2 82 followed by 'A' stops at taken = 2 and returns -2, so both bytes become one
    // U+FFFD and 'A' is read next.
    return taken == length ? length : -taken;
}

}  // namespace

std::string json_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const int length = character_length(text, at);
            if (length > 0) {
                out.append(text.substr(at, static_cast<std::size_t>(length)));
                at += static_cast<std::size_t>(length);
            } else {
                out += "\xEF\xBF\xBD";
                at += static_cast<std::size_t>(-length);
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++at;
    }
    out += '"';
    return out;
}

}  // namespace zerny
