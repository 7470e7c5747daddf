// The program's compact JSON text: no white space between tokens, strings written as
// common/json_string.h writes a literal (invalid UTF-8 becomes U+FFFD instead of an exception).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zerny::store {

// `value` as compact JSON text.
std::string to_compact_json(const nlohmann::ordered_json& value);

} // namespace zerny::store
