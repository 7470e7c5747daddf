/*
 * Finds where a URL's scheme ends and slices the rest into authority, path and query. All parts
 * are views into the same text, and any fragment is left out.
 */
#include "common/url_parts.h"

#include <cctype>

namespace zerny::url {

namespace {

bool is_scheme_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

} // namespace

std::size_t scheme_end(std::string_view text) {
    if (text.empty() || !is_scheme_start(text[0])) return std::string_view::npos;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == ':') return i;
        // A character outside the scheme set before the first ':' means there is no scheme; for
        // example, "a b:c" has none.
        if (!is_scheme_char(text[i])) return std::string_view::npos;
    }
    return std::string_view::npos;
}

std::optional<Parts> split(std::string_view text) {
    const std::size_t colon = scheme_end(text);
    if (colon == std::string_view::npos) return std::nullopt;
    Parts parts;
    parts.scheme = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        parts.authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    const std::size_t path_end = rest.find_first_of("?#");
    parts.path = rest.substr(0, path_end);
    if (path_end != std::string_view::npos && rest[path_end] == '?') {
        std::string_view query = rest.substr(path_end + 1);
        // A bare '?' gives a query that is present but empty.
        parts.query = query.substr(0, query.find('#'));
    }
    return parts;
}

} // namespace zerny::url
