// Where each reply begins in the bytes a host sends back on one proxy connection, and the two
// fields of a reply's head that the proxy changes.
//
// The remote window shows a host's pages in a frame of the program's own page. A page that refuses
// to be framed by others (X-Frame-Options, CSP frame-ancestors) would show blank there, so the
// proxy lets the program's page count as the page's own ancestor, and only it: every other
// ancestor is refused as before. For that it must find every reply head on a kept-alive
// connection: it follows HTTP/1.1 message framing in the host-to-browser direction, knowing the
// requests in order (a reply to HEAD has no body). Bodies are counted, never copied or looked at.
//
// Whatever it cannot frame as a browser would (a head that is not HTTP/1.x, bare line ends, a
// head too large, broken chunks) makes it stop framing that connection: from there on every byte
// goes on as it came, the reader's own kept bytes first, and nothing more is changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/chunked_body.h"
#include "session/request_framing.h"

namespace zerny::session {

// A reply head larger than this is not waited for to its end: it goes on unchanged.
inline constexpr std::size_t kResponseHeadLimit = 65536;

struct ResponseHead {
    std::string_view version;
    int status = 0;
    std::vector<HeaderField> fields;
};

// Parses a head that ends with its blank line. Nothing when it is not a well-formed HTTP/1.0 or
// HTTP/1.1 status line with header fields, every line ended by CRLF.
std::optional<ResponseHead> parse_response_head(std::string_view head);

// The head as the browser gets it: X-Frame-Options DENY or SAMEORIGIN becomes the equivalent CSP
// frame-ancestors with `program_origin` added; an enforced policy's frame-ancestors gets
// `program_origin` added ('none' gives way to it); every other byte stays. With `cors_origin`, the
// reply of a request that the host's own page made by number, the head also carries what a
// same-origin reply would let that page read (the allowing CORS fields for that one origin, with
// credentials), the host's own CORS fields giving way.
std::string rewrite_response_head(std::string_view head, const ResponseHead& parsed, std::string_view program_origin,
                                  std::string_view cors_origin = {});

// What the reply to one request needs from it.
struct ExpectedReply {
    bool to_head = false;     // the request's method was HEAD: its final reply has no body
    std::string cors_origin;  // not empty: the request came by number from the host's own page
};

// Fed the host's bytes in order; each call takes a prefix of what it is given and says what that
// prefix is. The caller passes on what it is told to, in order.
class ResponseFraming {
public:
    enum class Kind {
        forward,  // the bytes taken go on as they are (a body, chunk lines, unframed bytes)
        head,     // the bytes taken end a head: send head() in place of every byte kept for it
        more,     // the bytes taken were kept as the start of a head that has not fully come
    };
    struct Step {
        Kind kind;
        std::size_t taken;
    };

    explicit ResponseFraming(std::string_view program_origin, std::size_t head_limit = kResponseHeadLimit)
        : program_origin_(program_origin), head_limit_(head_limit) {}

    // A request went to the host; its replies come in this order.
    void expect(ExpectedReply reply) { expected_.push_back(std::move(reply)); }

    Step next(std::string_view input);

    // After a `head` step: what goes to the browser in place of the kept bytes. Valid until the
    // next call.
    std::string_view head() const { return out_; }
    // Bytes kept of a head that has not fully come: at the stream's end they go on as they are.
    std::string_view kept() const { return kept_; }
    // No reply is under way or awaited, and nothing is kept: the next byte would start a head.
    bool idle() const { return state_ == State::head && kept_.empty() && expected_.empty(); }
    // Framing was given up (or the connection was upgraded): every further byte is forwarded.
    bool unframed() const { return state_ == State::raw; }

private:
    enum class State {
        head,             // waiting for (the rest of) a reply head
        body,             // `remaining_` bytes of a Content-Length body
        chunked,          // a chunked body, in `chunks_`
        raw,              // an upgraded connection, a body up to the close, or framing given up
    };

    Step take_head(std::string_view input);
    Step give_up(std::size_t taken);

    std::string program_origin_;
    std::size_t head_limit_;
    State state_ = State::head;
    std::deque<ExpectedReply> expected_;
    std::string kept_;
    std::size_t scanned_ = 0;
    std::string out_;
    std::uint64_t remaining_ = 0;
    // As browsers frame a server's chunks: a blank may end the size, and each trailer line is held
    // to the chunk-line limit.
    ChunkedBody chunks_{{.blank_after_size = true, .trailer_limit = 0}};
};

} // namespace zerny::session
