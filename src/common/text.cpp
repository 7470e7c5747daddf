/*
 * Formats bytes and numbers as text, and reads HTTP-style decimal fields and blanks.
 */
#include "common/text.h"

#include <charconv>
#include <cstdio>

namespace zerny {

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The high nibble comes first, so byte 0xA5 gives "a5".
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string hex_number(std::uint64_t value, int min_digits) {
    char buf[24];
    // The '*' width pads with zeros up to min_digits: hex_number(255, 4) gives "0x00ff".
    std::snprintf(buf, sizeof buf, "0x%0*llx", min_digits, static_cast<unsigned long long>(value));
    return buf;
}

std::string format_fixed(double value, int decimals) {
    char buf[400];  // the longest double in fixed form has 309 digits before the dot
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // If to_chars cannot fit the value, the result is "0".
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::size_t max_digits) {
    // The digit limit is checked before the scan, and leading zeros count toward it: "007" with
    // max_digits 3 gives 7.
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace zerny
