// The generic split of an absolute URL's text into its scheme, authority, path and query, without
// decoding or checking what they hold. Each user keeps its own rules on top (what it trims first,
// which schemes it takes, how it reads the authority).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zerny::url {

// Views into the text that was split.
struct Parts {
    std::string_view scheme;                    // as written, before the first ':'
    std::optional<std::string_view> authority;  // after "//" up to the first '/', '?' or '#'; none without "//"
    std::string_view path;                      // up to the first '?' or '#'
    std::optional<std::string_view> query;      // after '?' up to '#'; none without '?'
};

// Where the scheme of `text` ends (its ':'), or npos: a letter, then letters, digits, '+', '-' and
// '.' up to the first ':'.
std::size_t scheme_end(std::string_view text);

// Nothing when `text` does not begin with a scheme and ':'.
std::optional<Parts> split(std::string_view text);

}  // namespace zerny::url
