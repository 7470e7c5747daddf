// Small text forms every layer uses: hexadecimal digits and HTTP's trimming of blanks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zerny {

// Two lower-case hexadecimal digits per byte.
std::string hex_bytes(std::span<const std::uint8_t> bytes);
// "0x" and the lower-case hexadecimal digits of `value`, at least `min_digits` of them.
std::string hex_number(std::uint64_t value, int min_digits = 1);
// `text` without spaces and tabs at either end (HTTP's optional white space).
std::string_view trim_blanks(std::string_view text);

}  // namespace zerny
