/*
 * Finds where a chunked body ends with a state machine fed one slice at a time; all progress lives
 * in the members, so the input may be split anywhere between calls. next returns how many bytes of
 * the slice belong to the body. A first switch charges each byte to the limit of its chunk-size
 * line or trailer section, and a second acts on the byte in the current state; chunk data is
 * charged to no limit and skipped by count. start readies the same object for another body with
 * the same rules.
 */
#include "session/chunked_body.h"

#include <algorithm>

#include "session/http_syntax.h"

namespace zerny::session {

// The rules stay; every counter is zeroed so a previous body's limits and partial size do not
// carry over.
void ChunkedBody::start() {
    state_ = State::chunk_size;
    remaining_ = 0;
    size_digits_ = 0;
    line_bytes_ = 0;
    trailer_bytes_ = 0;
}

ChunkedBody::Step ChunkedBody::next(std::string_view input) {
    // A trailer_limit of zero selects the per-line limit for trailer lines.
    const bool section_limit = rules_.trailer_limit > 0;
    std::size_t i = 0;
    while (i < input.size()) {
        const auto c = static_cast<unsigned char>(input[i]);
        switch (state_) {
        case State::chunk_size:
        case State::chunk_extension:
        case State::chunk_size_lf:
            // Bytes are charged before the state acts on them, so a size line's CR and LF count:
            // with CRLF it may be 4096 bytes, and a 4097th byte is bad.
            if (++line_bytes_ > kChunkLineLimit) return {Result::bad, i};
            break;
        case State::trailer_start:
        case State::trailer_line:
        case State::trailer_lf:
            // With a section limit the whole trailer section is charged; without one each trailer
            // line is charged to line_bytes_, reset at its LF.
            if (section_limit ? ++trailer_bytes_ > rules_.trailer_limit : ++line_bytes_ > kChunkLineLimit)
                return {Result::bad, i};
            break;
        case State::end_lf:
            // The final LF is charged only against a section limit; under per-line limits it costs
            // nothing.
            if (section_limit && ++trailer_bytes_ > rules_.trailer_limit) return {Result::bad, i};
            break;
        default:
            break;
        }
        switch (state_) {
        case State::chunk_size:
            if (int h = hex_value(c); h >= 0) {
                // At most fifteen hex digits keep remaining_ below 2^60, so remaining_ * 16 cannot
                // overflow; leading zeros count as digits, so sixteen digits of "0000000000000001"
                // are bad.
                if (++size_digits_ > 15) return {Result::bad, i};
                remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(h);
            } else if (size_digits_ == 0) {
                return {Result::bad, i};
            } else if (c == ';' || (rules_.blank_after_size && (c == ' ' || c == '\t'))) {
                state_ = State::chunk_extension;
            } else if (c == '\r') {
                state_ = State::chunk_size_lf;
            } else {
                return {Result::bad, i};
            }
            ++i;
            break;
        case State::chunk_extension:
            if (c == '\r') state_ = State::chunk_size_lf;
            else if (!is_value_byte(c)) return {Result::bad, i};
            ++i;
            break;
        case State::chunk_size_lf:
            if (c != '\n') return {Result::bad, i};
            ++i;
            size_digits_ = 0;
            line_bytes_ = 0;
            trailer_bytes_ = 0;
            // A size of zero is the last chunk, so the trailer section follows.
            state_ = remaining_ == 0 ? State::trailer_start : State::chunk_data;
            break;
        case State::chunk_data: {
            // Takes what is left of the chunk or of the input, whichever is less: with remaining_
            // 10 and 4 bytes left, i ends the slice, remaining_ is 6 and the next call goes on in
            // chunk_data.
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - i));
            i += n;
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::chunk_data_cr;
            break;
        }
        case State::chunk_data_cr:
            if (c != '\r') return {Result::bad, i};
            state_ = State::chunk_data_lf;
            ++i;
            break;
        case State::chunk_data_lf:
            if (c != '\n') return {Result::bad, i};
            state_ = State::chunk_size;
            ++i;
            break;
        case State::trailer_start:
            if (c == '\r') state_ = State::end_lf;
            else if (is_tchar(c)) state_ = State::trailer_line;
            else return {Result::bad, i};
            ++i;
            break;
        case State::trailer_line:
            if (c == '\r') state_ = State::trailer_lf;
            else if (!is_value_byte(c)) return {Result::bad, i};
            ++i;
            break;
        case State::trailer_lf:
            if (c != '\n') return {Result::bad, i};
            line_bytes_ = 0;
            state_ = State::trailer_start;
            ++i;
            break;
        case State::end_lf:
            if (c != '\n') return {Result::bad, i};
            line_bytes_ = 0;
            // taken includes the final LF; any bytes after it are left unread for the caller.
            return {Result::done, i + 1};
        }
    }
    // Here taken always equals the whole slice.
    return {Result::more, i};
}

} // namespace zerny::session
