// The end of a chunked message body (HTTP/1.1 "Transfer-Encoding: chunked"), found by counting:
// chunk-size lines, chunk data, the trailer lines and the blank line that ends them. Both framing
// readers of the proxy use it, the request side (browser to host) and the reply side (host to
// browser), each with its own rules for what it takes. Chunk data is skipped in bulk, never looked
// at byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zerny::session {

// A chunk-size line with its extensions; curl and the HTTP libraries send a few bytes.
inline constexpr std::size_t kChunkLineLimit = 4096;

class ChunkedBody {
public:
    // Where the two sides differ.
    struct Rules {
        // A blank (' ' or '\t') after the size starts the extension part as ';' does. Browsers take
        // such a line from a server, so the reply side frames it as they do; the request side
        // refuses it, since servers differ on it.
        bool blank_after_size = false;
        // Zero: every trailer line is held to kChunkLineLimit, as chunk-size lines are. Otherwise the
        // trailer section as a whole (its lines and the blank line that ends it) is held to this many
        // bytes, and its lines have no limit of their own.
        std::size_t trailer_limit = 0;
    };

    enum class Result {
        more,  // every byte given was taken; the body has not ended
        done,  // the body ended with the last byte taken
        bad,   // the byte after those taken is not framed as chunks; nothing more may be fed
    };
    struct Step {
        Result result;
        std::size_t taken;
    };

    explicit ChunkedBody(Rules rules) : rules_(rules) {}

    // A new chunked body starts with the next byte.
    void start();
    Step next(std::string_view input);

private:
    enum class State {
        chunk_size,       // hexadecimal digits of a chunk's size
        chunk_extension,  // after the size, up to the line's CR
        chunk_size_lf,    // the LF after a chunk-size line's CR
        chunk_data,       // `remaining_` bytes of chunk data
        chunk_data_cr,    // CR after chunk data
        chunk_data_lf,    // LF after chunk data
        trailer_start,    // the start of a trailer line, or the CR of the blank line that ends them
        trailer_line,     // inside a trailer line
        trailer_lf,       // LF after a trailer line's CR
        end_lf,           // LF of the blank line that ends the chunked body
    };

    Rules rules_;
    State state_ = State::chunk_size;
    std::uint64_t remaining_ = 0;
    int size_digits_ = 0;
    std::size_t line_bytes_ = 0;     // bytes of the current chunk-size line (or trailer line)
    std::size_t trailer_bytes_ = 0;  // bytes of the trailer section so far, with a trailer limit
};

} // namespace zerny::session
