/*
 * Decodes, validates, counts and trims UTF-8 text using one probe. The probe measures the sequence
 * at an offset and builds its scalar value. On failure it tells how many bytes went bad and
 * whether the text simply ended too soon. The public functions build their answers from that
 * result.
 */
#include "common/utf8.h"

namespace zerny::utf8 {

namespace {

// Length of a sequence that is well formed as far as `text` goes, and whether it was cut short.
struct Probe {
    std::size_t valid_length;  // 0 when ill-formed
    std::size_t bad_length;    // bytes that make up the bad sequence (at least 1)
    bool incomplete;           // the text ended inside an otherwise good sequence
    char32_t scalar;
};

Probe probe(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(at);
    if (b0 < 0x80) return {1, 0, false, b0};
    std::size_t need;
    char32_t scalar;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 2; scalar = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3; scalar = b0 & 0x0F;
        // These second-byte limits rule out overlong three- and four-byte forms (E0 needs A0 or
        // more, F0 needs 90 or more) and values past U+10FFFF (F4 goes only up to 8F).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4; scalar = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false, 0};
    }
    for (std::size_t k = 1; k < need; ++k) {
        // Text that ends inside the sequence is incomplete; bad_length is the k bytes seen so far.
        if (at + k >= text.size()) return {0, k, true, 0};
        unsigned char b = byte(at + k);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        // A wrong byte at position k makes the k bytes before it the bad sequence; for example, E2
        // followed by 28 gives bad_length 1.
        if (b < min || b > max) return {0, k, false, 0};
        scalar = scalar << 6 | (b & 0x3F);
    }
    return {need, 0, false, scalar};
}

} // namespace

std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    auto p = probe(text, at);
    if (!p.valid_length) return std::nullopt;
    return Decoded{p.scalar, p.valid_length};
}

std::optional<std::string> validate(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto p = probe(bytes, i);
        if (p.valid_length) {
            i += p.valid_length;
            continue;
        }
        // Only the first fault is reported.
        if (p.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        return "invalid utf-8 sequence of " + std::to_string(p.bad_length) + " bytes from index " + std::to_string(i);
    }
    return std::nullopt;
}

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        auto p = probe(text, i);
        // Each byte that does not start a well-formed sequence counts as one character, so E2 82
        // 41 counts as 3.
        i += p.valid_length ? p.valid_length : 1;
    }
    return count;
}

bool is_white_space(char32_t c) {
    // These are the characters of Unicode's White_Space property, ASCII tab through carriage
    // return included.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto c = decode_at(text, 0);
        if (!c || !is_white_space(c->scalar)) break;
        text.remove_prefix(c->length);
    }
    while (!text.empty()) {
        // The last character starts at most three continuation bytes before the end.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto c = decode_at(text, start);
        // An ill-formed last character, or one that does not reach exactly to the end, stops the
        // trimming, so no partial sequence is ever removed.
        if (!c || start + c->length != text.size() || !is_white_space(c->scalar)) break;
        text.remove_suffix(c->length);
    }
    return text;
}

} // namespace zerny::utf8
