// Text that comes from outside the program (a file, a pairing code, a peer) and is about to become
// part of an error or a log line. Log lines are one per line and errors are logged whole, so such
// text must not be able to start a line of its own or drown the line it sits in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zerny {

inline constexpr std::size_t kOutsideTextMaxBytes = 120;

// `text` with every control character (C0, DEL, C1, U+2028, U+2029) written as \u00XX / \u2028,
// every byte that is not well-formed UTF-8 written as \xNN, and cut at a character boundary to at
// most `max_bytes` bytes of the original, "…" marking the cut.
std::string outside_text(std::string_view text, std::size_t max_bytes = kOutsideTextMaxBytes);

} // namespace zerny
