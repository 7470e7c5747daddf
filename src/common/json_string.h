// A text as a JSON string literal, the one way the program writes one (the download panel's scripts,
// the status record, the stored views): raw UTF-8, with only the quotation mark, the reverse solidus
// and control characters escaped (short escapes where they exist, else \u00xx in lower case). An
// ill-formed UTF-8 sequence becomes one U+FFFD (each maximal part of one, as decoders count them).
#pragma once

#include <string>
#include <string_view>

namespace zerny {

// `text` as a JSON string literal, quotes included.
std::string json_string_literal(std::string_view text);

}  // namespace zerny
