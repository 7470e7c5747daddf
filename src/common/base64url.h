// Base64 with the URL-safe alphabet and no padding: the form of pairing codes and of the protected
// codes in the configuration file. The decoder is strict and its messages name what is wrong.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zerny {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Refuses any character outside A-Z a-z 0-9 - _, a length of the form 4k+1, unused low bits that are
// not zero, and padding. Messages: "Invalid symbol {byte}, offset {index}.", "Invalid input length:
// {n}", "Invalid last symbol {byte}, offset {index}.", "Invalid padding".
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

} // namespace zerny
