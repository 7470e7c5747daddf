// Small text forms every layer uses: hexadecimal digits, fixed-point numbers and HTTP's trimming of
// blanks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zerny {

// Two lower-case hexadecimal digits per byte.
std::string hex_bytes(std::span<const std::uint8_t> bytes);
// "0x" and the lower-case hexadecimal digits of `value`, at least `min_digits` of them.
std::string hex_number(std::uint64_t value, int min_digits = 1);
// `value` with exactly `decimals` digits after a dot, whatever the process's locale ("1.50", never
// "1,50"): GTK adopts the user's locale, and texts the program writes for pages, logs and files
// have one fixed form.
std::string format_fixed(double value, int decimals);
// `text` without spaces and tabs at either end (HTTP's optional white space).
std::string_view trim_blanks(std::string_view text);
// The value of `text` when it is nothing but 1 to `max_digits` ASCII digits (HTTP's lengths).
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::size_t max_digits);

}  // namespace zerny
