// Where the framing reader sees each request begin: heads found whatever the pieces the bytes come
// in, bodies and chunks passed on unlooked-at, and everything a server could frame otherwise refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "session/request_framing.h"

namespace zerny::session {
namespace {

// What one run of feed observed. Together, heads and passed let a test check both where the
// framing cut the stream and that no byte was lost.
struct Seen {
    std::vector<std::string> heads;  // each head as handed out
    std::string passed;              // heads and forwarded bytes, in order
    bool refused = false;
    bool inside_head = false;        // the stream ended inside a head
};

// Feeds `stream` in pieces of `piece` bytes and passes on what the reader says, as the proxy does.
Seen feed(const std::string& stream, std::size_t piece, std::size_t head_limit = kRequestHeadLimit) {
    // A fresh reader for each run, with the head limit the test chooses.
    RequestFraming framing(head_limit);
    Seen seen;
    // Feeding stops at the first refusal, so bytes after a refused request are never handed over.
    for (std::size_t at = 0; at < stream.size() && !seen.refused; at += piece) {
        std::string_view bytes = std::string_view(stream).substr(at, piece);
        // One piece may hold several steps, such as the end of a body followed by a whole head.
        // next is therefore called until the piece is used up.
        while (!bytes.empty()) {
            auto step = framing.next(bytes);
            if (step.kind == RequestFraming::Kind::refused) {
                seen.refused = true;
                break;
            }
            // Each step that is not a refusal must consume input; a zero-byte step would make this
            // loop spin forever.
            EXPECT_GT(step.taken, 0u);
            // Forwarded bytes are a slice of the current input, taken before it is advanced.
            if (step.kind == RequestFraming::Kind::forward) seen.passed += bytes.substr(0, step.taken);
            if (step.kind == RequestFraming::Kind::head) {
                // A head may span several pieces, so it is read from the reader's own buffer
                // rather than from this piece.
                seen.heads.emplace_back(framing.head());
                seen.passed += framing.head();
            }
            // taken counts the bytes of this piece that the step used. For a head, that is only
            // the piece's share of the head.
            bytes.remove_prefix(step.taken);
        }
    }
    // Read after all input, so it says whether the stream ended in the middle of a head.
    seen.inside_head = framing.inside_head();
    return seen;
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n";
// A complete request used as body or chunk data, to show that data is never read as a head.
const std::string kLookalike = "GET /smuggled HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n\r\n";

// extra lines go before Content-Length, which counts the body in bytes.
std::string post(const std::string& body, const std::string& extra = "") {
    return "POST /p HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Everything up to and including the first blank line. For post("") that is the whole string.
std::string head_of(const std::string& s) { return s.substr(0, s.find("\r\n\r\n") + 4); }

// A form with a file field whose content is every byte value, line ends and blank lines among them.
std::string multipart_body(const std::string& boundary) {
    std::string file;
    // The file holds each of the 256 byte values, then CRLFs, a bare LF and CR, and a line that
    // only starts like the boundary.
    for (int i = 0; i < 256; ++i) file += static_cast<char>(i);
    file += "\r\n\r\n\n\r--" + boundary + "x\r";
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\ntwo\nlines\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"raw.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + boundary + "--\r\n";
}

std::string chunk(const std::string& data) {
    char size[32];
    // Lower-case hex size line: a 26-byte chunk gets "1a\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

std::string chunked(const std::string& chunks) {
    // chunked("") is exactly the head, which is why it is the expected head in every chunked case.
    return "POST /c HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

TEST(RequestFraming, FindsEveryHeadWhateverThePieces) {
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::string> heads;  // the heads expected, in order
    };
    const std::string ws_head =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n";
    const std::string pretty_json = "{\n  \"a\": 1,\n  \"b\": [1, 2]\n}\n";
    // Each case lists the heads the reader must give out in order. Everything else in the stream
    // must be forwarded as it is.
    const Case cases[] = {
        {"pipelined", kGet + kGet + kGet, {kGet, kGet, kGet}},
        {"a body that looks like a head", post(kLookalike) + kGet, {head_of(post(kLookalike)), kGet}},
        {"an empty body", post("") + kGet, {post(""), kGet}},
        {"chunks with an extension and a trailer",
         chunked("5\r\nhello\r\n1A;name=\"v\"\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Sum: 1\r\n\r\n") + kGet,
         {chunked(""), kGet}},
        {"chunks that look like a head", chunked(chunk(kLookalike) + chunk("x") + "0\r\n\r\n") + kGet, {chunked(""), kGet}},
        {"upper-case chunk sizes and leading zeros", chunked("000A\r\n0123456789\r\n0\r\n\r\n") + kGet, {chunked(""), kGet}},
        // The body follows the head whether or not the host asked for it with 100 Continue; a host
        // that answers otherwise must read and drop it before the next request.
        {"Expect: 100-continue", post(kLookalike, "Expect: 100-continue\r\n") + kGet,
         {head_of(post(kLookalike, "Expect: 100-continue\r\n")), kGet}},
        {"an upgrade ends the framing", ws_head + kLookalike + "\x81\x05hello", {ws_head}},
        {"Upgrade without Connection: upgrade is framed on", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nUpgrade: websocket\r\n\r\n" + kGet,
         {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nUpgrade: websocket\r\n\r\n", kGet}},
        {"HTTP/1.0 with a length", "POST / HTTP/1.0\r\nHost: 127.0.0.1:8088\r\nContent-Length: 3\r\n\r\nabc" + kGet,
         {"POST / HTTP/1.0\r\nHost: 127.0.0.1:8088\r\nContent-Length: 3\r\n\r\n", kGet}},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n" + kGet,
         {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n", kGet}},
        // A body is counted, never read: line ends, control bytes and blank lines in it are data.
        {"a body with LF line ends", post(pretty_json) + kGet, {head_of(post(pretty_json)), kGet}},
        {"a body with bare CRs", post("a\rb\r\rc") + kGet, {head_of(post("a\rb\r\rc")), kGet}},
        {"a body that starts with LF", post("\nx") + kGet, {head_of(post("\nx")), kGet}},
        {"a body that ends with CR", post("x\r") + kGet, {head_of(post("x\r")), kGet}},
        {"a body of NUL, LF, CR and 0xFF bytes", post(std::string("\0\n\r\xff", 4)) + kGet,
         {head_of(post(std::string(4, 'x'))), kGet}},
        {"a body with a blank line of bare LFs", post("a\n\nGET /x HTTP/1.1\nHost: evil\n\n") + kGet,
         {head_of(post("a\n\nGET /x HTTP/1.1\nHost: evil\n\n")), kGet}},
        {"a multipart body with a binary file",
         post(multipart_body("b0undary"), "Content-Type: multipart/form-data; boundary=b0undary\r\n") + kGet,
         {head_of(post(multipart_body("b0undary"), "Content-Type: multipart/form-data; boundary=b0undary\r\n")), kGet}},
        {"chunks of LF, CR, NUL and 0xFF bytes",
         chunked(chunk(std::string("\n\r\0\xff\r", 5)) + chunk("\n\n") + "0\r\n\r\n") + kGet, {chunked(""), kGet}},
        {"obs-text in a value, blanks around it", "GET / HTTP/1.1\r\nHost:127.0.0.1:8088\r\nX-Name: \t caf\xc3\xa9 \r\n\r\n",
         {"GET / HTTP/1.1\r\nHost:127.0.0.1:8088\r\nX-Name: \t caf\xc3\xa9 \r\n\r\n"}},
    };
    for (const auto& c : cases) {
        // Pieces of 1, 2, 3 and 7 bytes split heads, line ends and chunk sizes at many offsets.
        // 4096 gives each stream in one piece.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
            auto seen = feed(c.stream, piece);
            EXPECT_FALSE(seen.refused) << c.what << " piece " << piece;
            // passed must equal the stream, so no byte is dropped, repeated or reordered.
            EXPECT_EQ(seen.passed, c.stream) << c.what << " piece " << piece;  // byte for byte, in order
            ASSERT_EQ(seen.heads.size(), c.heads.size()) << c.what << " piece " << piece;
            // Every stream here ends on a request boundary, never inside a head.
            EXPECT_FALSE(seen.inside_head) << c.what;
            EXPECT_EQ(seen.heads, c.heads) << c.what << " piece " << piece;
        }
    }
}

TEST(RequestFraming, RefusesWhatAServerCouldFrameOtherwise) {
    const std::string host = "Host: 127.0.0.1:8088\r\n";
    struct Case {
        const char* what;
        std::string stream;
    };
    // Each stream holds something that the reader refuses rather than framing, whether in a
    // request line, a header, a length, a coding or a chunk line.
    const Case cases[] = {
        {"bare LF line ends", "GET / HTTP/1.1\n" + std::string("Host: 127.0.0.1:8088\n\n")},
        {"a bare LF inside a value", "GET / HTTP/1.1\r\nX-A: a\nHost: evil\r\n" + host + "\r\n"},
        {"a bare CR inside a value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n" + host + "\r\n"},
        {"a blank before the colon", "GET / HTTP/1.1\r\nHost : evil.example\r\n" + host + "\r\n"},
        {"a header line without a colon", "GET / HTTP/1.1\r\n" + host + "Junk\r\n\r\n"},
        {"a folded line", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n"},
        {"an empty header name", "GET / HTTP/1.1\r\n" + host + ": v\r\n\r\n"},
        {"a control byte in a value", "GET / HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 13)},
        {"two lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
        {"a length list", "POST / HTTP/1.1\r\n" + host + "Content-Length: 3, 3\r\n\r\nabc"},
        {"a signed length", "POST / HTTP/1.1\r\n" + host + "Content-Length: +3\r\n\r\nabc"},
        {"a huge length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1234567890123456789012\r\n\r\n"},
        {"a length beside chunks", "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"another coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n"},
        {"two codings", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"chunks in HTTP/1.0", "POST / HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"an absolute target", "GET http://evil.example/ HTTP/1.1\r\n" + host + "\r\n"},
        {"CONNECT", "CONNECT evil.example:443 HTTP/1.1\r\n" + host + "\r\n"},
        {"HTTP/2's preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
        {"HTTP/0.9", "GET /\r\n\r\n"},
        {"a lower-case version", "GET / http/1.1\r\n" + host + "\r\n"},
        {"two blanks in the request line", "GET  / HTTP/1.1\r\n" + host + "\r\n"},
        {"an empty line first", "\r\n" + kGet},
        {"a method with a slash", "GE/T / HTTP/1.1\r\n" + host + "\r\n"},
        {"an upgrade with a body", "GET / HTTP/1.1\r\n" + host + "Connection: upgrade\r\nUpgrade: x\r\nContent-Length: 2\r\n\r\nab"},
        {"a chunk size that is no number", chunked("zz\r\n")},
        {"a chunk size with a blank", chunked("5 \r\nhello\r\n0\r\n\r\n")},
        {"a chunk line ending in LF", chunked("5\nhello\r\n0\r\n\r\n")},
        {"chunk data longer than its size", chunked("3\r\nhello\r\n0\r\n\r\n")},
        {"a chunk size of 16 digits", chunked("1000000000000000\r\n")},
        {"a trailer starting with a blank", chunked("0\r\n X: 1\r\n\r\n")},
        {"a chunk extension with a control byte", chunked("1;a\x01\r\nx\r\n0\r\n\r\n")},
        {"a refused request after an allowed one", kGet + "GET / HTTP/1.1\r\nHost : evil\r\n\r\n"},
        // The head's own bytes are judged however clean the body after it is, and however much of
        // it comes with the head.
        {"a bare LF in a head, its body after it", "POST / HTTP/1.1\r\nX-A: a\nb\r\n" + host + "Content-Length: 3\r\n\r\nabc"},
        {"a bare CR in a head, its body after it", "POST / HTTP/1.1\r\nX-A: a\rb\r\n" + host + "Content-Length: 3\r\n\r\nabc"},
        {"a head ended by a bare LF, a head in its body",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 20\r\n\nGET /x HTTP/1.1\r\n\r\n"},
        {"a CR before the blank line", "POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\r\n\r\n\n\n"},
        {"two lengths, the body after them", "POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\na\nb"},
    };
    for (const auto& c : cases) {
        // A 5-byte piece splits lines differently from a 1-byte piece, and 4096 judges each stream
        // whole.
        for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
            auto seen = feed(c.stream, piece);
            EXPECT_TRUE(seen.refused) << c.what << " piece " << piece;
        }
    }
    // What came before the refused request went on, nothing of it.
    auto seen = feed(kGet + "GET / HTTP/1.1\r\nHost : evil\r\n\r\n", 4096);
    // The first, allowed request was passed on in full before the second was refused.
    EXPECT_EQ(seen.passed, kGet);
}

TEST(RequestFraming, HeadsAreBounded) {
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nX-Fill: ";
    // A single head of known size, so the limit can be set to exactly that size or one byte less.
    std::string big = start + std::string(200, 'x') + "\r\n\r\n";
    // A head exactly as long as the limit is accepted, while a limit one byte shorter refuses it.
    EXPECT_FALSE(feed(big, 16, big.size()).refused);  // exactly the limit
    EXPECT_TRUE(feed(big, 16, big.size() - 1).refused);
    // A body that comes with its head is no part of the head's bound, nor judged as head bytes.
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nContent-Length: 1000\r\n\r\n";
    const std::string body(1000, '\n');
    for (std::size_t piece : {std::size_t{16}, std::size_t{4096}}) {
        // The limit is 64 bytes over the head but far under head plus body. The run passing shows
        // that the thousand LF bytes are counted as body.
        auto seen = feed(head + body + kGet, piece, head.size() + 64);
        EXPECT_FALSE(seen.refused) << "piece " << piece;
        EXPECT_EQ(seen.passed, head + body + kGet) << "piece " << piece;
    }
    // An endless head is refused at the limit, without waiting for its end.
    EXPECT_TRUE(feed(start + std::string(70000, 'x'), 4096).refused);

    // Half a head is kept and said to be one; once passed on, nothing is kept.
    RequestFraming framing;
    // The 18 bytes "GET / HTTP/1.1\r\nHo" are not yet a head, so they are kept and more input is
    // asked for.
    auto step = framing.next("GET / HTTP/1.1\r\nHo");
    EXPECT_EQ(step.kind, RequestFraming::Kind::more);
    EXPECT_TRUE(framing.inside_head());
    EXPECT_EQ(framing.kept(), 18u);
    step = framing.next("st: 127.0.0.1:8088\r\n\r\nGET");
    EXPECT_EQ(step.kind, RequestFraming::Kind::head);
    EXPECT_EQ(step.taken, 22u);
    // The parsed field value has lost the blank after the colon.
    EXPECT_EQ(framing.parsed().fields.at(0).value, "127.0.0.1:8088");
    step = framing.next("GET");
    EXPECT_EQ(step.kind, RequestFraming::Kind::more);
    // Only the new "GET" is kept, so the buffer was emptied when the head was handed out.
    EXPECT_EQ(framing.kept(), 3u);
}

TEST(RequestFraming, ParsesTheHeadAsSent) {
    auto head = parse_request_head("POST /x?y=1 HTTP/1.1\r\nHost: localhost:1\r\nX-Empty:\r\nOrigin:  http://a  \r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, "POST");
    EXPECT_EQ(head->target, "/x?y=1");
    EXPECT_EQ(head->version, "HTTP/1.1");
    ASSERT_EQ(head->fields.size(), 3u);
    EXPECT_EQ(head->fields[1].name, "X-Empty");
    EXPECT_EQ(head->fields[1].value, "");
    EXPECT_EQ(head->fields[2].value, "http://a");
    // Without the closing blank line, the text is not parsed as a head.
    EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\nHost: a\r\n"));  // no blank line yet
}

}  // namespace
}  // namespace zerny::session
