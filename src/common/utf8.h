// The few UTF-8 facts the program needs: decoding one character, checking a text, counting characters,
// trimming white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerny::utf8 {

// The character starting at `text[at]` and its length in bytes, or nothing for an ill-formed sequence.
struct Decoded {
    char32_t scalar;
    std::size_t length;
};
std::optional<Decoded> decode_at(std::string_view text, std::size_t at);

// Nothing when `bytes` is well-formed UTF-8, else a message naming the first bad sequence, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from index 5".
std::optional<std::string> validate(std::string_view bytes);

// Unicode scalar values in `text` (each byte of an ill-formed sequence counts as one).
std::size_t count_characters(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// `text` without the characters of the White_Space property at either end.
std::string_view trim_white_space(std::string_view text);

} // namespace zerny::utf8
