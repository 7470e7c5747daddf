#pragma once
// The bytes HTTP/1.1 allows where, shared by the request and reply framings and the chunked-body
// reader: token characters, field-value bytes, hex digits, and one header line split into its field.

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "session/request_framing.h"

namespace zerny::session {

inline bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field values and chunk extensions: blanks, visible ASCII and bytes above it, no control bytes.
inline bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

inline bool is_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_value_byte(static_cast<unsigned char>(c)); });
}

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One header line as its field, or nothing for a line that is not one. No blank before the colon
// ("Host :") and no folded line (a leading blank): both mean one thing to one server and another
// to the next.
inline std::optional<HeaderField> parse_header_field(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    if (!is_token(name) || !is_value(value)) return std::nullopt;
    return HeaderField{name, trim_blanks(value)};
}

} // namespace zerny::session
