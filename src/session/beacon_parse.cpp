/*
 * Splits a beacon datagram into words by decoding UTF-8 by hand and cutting at white space, then
 * matches the first three words against the tag, the host's identity and a port. next_char decodes
 * one character at a time for split_beacon_words, which writes each non-blank character back with
 * append_utf8, so an invalid sequence reaches the words as the three bytes of U+FFFD.
 * parse_lan_beacon_words lets one split of a datagram serve several listeners, each checking its
 * own host identity.
 */
#include "session/beacon_parse.h"

namespace zerny::session {

namespace {

constexpr char32_t replacement_char = 0xFFFD;

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        // The default branch covers the run U+2000 to U+200A, so the cases list only the scattered
        // code points.
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Encodes in one to four bytes by the code point's range; next_char never yields a surrogate or a
// value above U+10FFFF, so every output is well-formed UTF-8.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes the character at `i` and advances past it. An invalid sequence yields U+FFFD and
// consumes only its maximal invalid subpart, so a following byte (a blank, say) is still seen.
char32_t next_char(std::span<const std::uint8_t> s, std::size_t& i) {
    const std::uint8_t lead = s[i];
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t len = 0;
    // The narrowed bounds refuse overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4); any later continuation byte may be 0x80..0xBF.
    std::uint8_t lo = 0x80, hi = 0xBF;  // valid range of the second byte
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2; cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3; cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4; cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return replacement_char;
    }
    std::size_t used = 1;
    for (; used < len; ++used) {
        // A sequence cut short by the payload's end consumes what is there and gives one U+FFFD.
        if (i + used >= s.size()) break;
        const std::uint8_t b = s[i + used];
        const std::uint8_t min = used == 1 ? lo : 0x80, max = used == 1 ? hi : 0xBF;
        if (b < min || b > max) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Example: E2 82 20 takes 82, then stops at 20, so i moves two bytes, U+FFFD is returned, and
    // 20 is then read as a space.
    i += used;
    return used == len ? cp : replacement_char;
}

}  // namespace

std::vector<std::string> split_beacon_words(std::span<const std::uint8_t> payload) {
    std::vector<std::string> words;
    std::string word;
    // Each next_char call advances i by at least one byte, so the loop always ends.
    for (std::size_t i = 0; i < payload.size();) {
        const char32_t c = next_char(payload, i);
        if (is_white_space(c)) {
            // The moved-from string is cleared so it is in a known empty state before it collects
            // the next word.
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            append_utf8(word, c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::optional<std::uint16_t> parse_beacon_port(std::string_view word) {
    // Only one '+' is removed: "++5" leaves "+5", whose '+' then fails the digit test.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after every digit keeps the value well inside 32 bits however long the word is;
        // "65536" fails on its last digit, while leading zeros pass ("0080" gives 80).
        if (value > 65535) return std::nullopt;
    }
    // "0" and "+000" both end here.
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> parse_lan_beacon(std::span<const std::uint8_t> payload,
                                              std::string_view host_node_id) {
    return parse_lan_beacon_words(split_beacon_words(payload), host_node_id);
}

std::optional<std::uint16_t> parse_lan_beacon_words(const std::vector<std::string>& words,
                                                    std::string_view host_node_id) {
    // A datagram with only the tag and the identity gives nothing; the words compare byte for byte
    // after the U+FFFD substitution.
    if (words.size() < 3) return std::nullopt;
    if (words[0] != lan_beacon_tag) return std::nullopt;
    if (words[1] != host_node_id) return std::nullopt;
    return parse_beacon_port(words[2]);
}

}  // namespace zerny::session
