// Where each request begins in the bytes a browser sends on one proxy connection.
//
// The proxy judges every request head before it goes to the host, not only the first of a
// connection; for that it must know where a request's body ends and the next head begins. This
// reader follows HTTP/1.1 message framing in the browser-to-host direction: a head up to its
// blank line, then a body of Content-Length bytes or in chunks, then the next head; after an
// upgrade request the bytes are another protocol and are no longer framed.
//
// It reads only the forms browsers and HTTP libraries send, and refuses whatever a server could
// frame differently than it does (bare line ends in a head, folded or nameless header lines, two
// lengths, a length beside chunks, codings other than "chunked"): the host never gets bytes whose
// request boundaries this reader did not see the same way. Bodies are counted, never inspected:
// an upload may hold any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/chunked_body.h"

namespace zerny::session {

// A request head larger than this is not waited for to its end.
inline constexpr std::size_t kRequestHeadLimit = 65536;

struct HeaderField {
    std::string_view name;   // as sent
    std::string_view value;  // without the blanks around it
};

// A request head as sent: the request line's three parts and the header fields in order.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::string_view version;
    std::vector<HeaderField> fields;
};

// Parses a head that ends with its blank line ("\r\n\r\n"). Nothing when it is not a well-formed
// HTTP/1.0 or HTTP/1.1 request head with an origin-form target ("/...", or "*" for OPTIONS).
std::optional<RequestHead> parse_request_head(std::string_view head);

bool equals_ignoring_case(std::string_view a, std::string_view b);

// Fed the browser's bytes in order, one piece after another; each call takes a prefix of what it
// is given and says what that prefix is. The caller passes on what it is told to, in order.
class RequestFraming {
public:
    enum class Kind {
        forward,  // the bytes taken belong to a request already judged (body, chunk lines, upgraded data)
        head,     // the bytes taken end a request head: head() and parsed() hold it, to be judged
        more,     // the bytes taken were kept as the start of a head that has not fully come
        refused,  // the bytes cannot be framed; nothing more of this connection may go on
    };
    struct Step {
        Kind kind;
        std::size_t taken;  // bytes of the input taken; all of them unless a head ended or the
                            // request's body ended inside the input
    };

    explicit RequestFraming(std::size_t head_limit = kRequestHeadLimit)
        : head_limit_(head_limit), chunks_({.blank_after_size = false, .trailer_limit = head_limit}) {}

    Step next(std::string_view input);

    // The complete head of the last `head` step, every byte as it came. Valid until the next call.
    std::string_view head() const { return head_; }
    const RequestHead& parsed() const { return parsed_; }

    // Part of a head has come and its end has not.
    bool inside_head() const { return state_ == State::head && !head_ready_ && !head_.empty(); }
    // Bytes kept for a head, for the proxy's memory bound.
    std::size_t kept() const { return head_.size(); }

private:
    enum class State {
        head,             // waiting for (the rest of) a request head
        body,             // `remaining_` bytes of a Content-Length body
        chunked,          // a chunked body, in `chunks_`
        raw,              // after an upgrade: no more framing
        failed,
    };

    Step take_head(std::string_view input);
    void release_head();

    std::size_t head_limit_;
    State state_ = State::head;
    std::string head_;
    std::size_t scanned_ = 0;  // bytes of head_ already searched for the blank line
    bool head_ready_ = false;  // head_ holds a complete head that was handed out
    RequestHead parsed_;
    std::uint64_t remaining_ = 0;
    // Only ';' ends a chunk's size, and the trailer section is held to the head limit.
    ChunkedBody chunks_;
};

} // namespace zerny::session
