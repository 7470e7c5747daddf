// The program's compact JSON text: no white space between tokens, strings in raw UTF-8 with only the
// quotation mark, the reverse solidus and control characters escaped (short escapes where they exist,
// else \u00xx in lower case). Invalid UTF-8 in a string becomes U+FFFD instead of an exception.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zerny::store {

// `text` as a JSON string literal, quotes included.
std::string json_string_literal(std::string_view text);

// `value` as compact JSON text.
std::string to_compact_json(const nlohmann::ordered_json& value);

} // namespace zerny::store
