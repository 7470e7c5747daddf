// Where the reply framing sees each reply head of a connection begin (whatever the pieces the
// bytes come in), what it changes in a head, and that every other byte goes on as it came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/local_proxy.h"
#include "session/response_framing.h"

namespace zerny::session {
namespace {

constexpr std::string_view kOrigin = "zerny-app://app";

struct Passed {
    std::vector<std::string> heads;  // each head as handed on
    std::string bytes;               // everything handed on, in order
};

// Feeds `stream` in pieces of `piece` bytes, as the proxy's copy does; the kept bytes of a head
// never ended go on at the end.
Passed feed(const std::string& stream, std::size_t piece, const std::vector<ExpectedReply>& requests,
            std::size_t head_limit = kResponseHeadLimit) {
    ResponseFraming framing(kOrigin, head_limit);
    for (const auto& r : requests) framing.expect(r);
    Passed out;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        std::string_view bytes = std::string_view(stream).substr(at, piece);
        while (!bytes.empty()) {
            auto step = framing.next(bytes);
            EXPECT_GT(step.taken, 0u);
            if (step.kind == ResponseFraming::Kind::forward) out.bytes += bytes.substr(0, step.taken);
            if (step.kind == ResponseFraming::Kind::head) {
                out.heads.emplace_back(framing.head());
                out.bytes += framing.head();
            }
            bytes.remove_prefix(step.taken);
        }
    }
    out.bytes += framing.kept();
    return out;
}

const std::string kDeny = "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nContent-Length: 5\r\n\r\n";
const std::string kDenyShown =
    "HTTP/1.1 200 OK\r\nContent-Security-Policy: frame-ancestors zerny-app://app\r\nContent-Length: 5\r\n\r\n";

// Each reply head is found, however the replies of a connection are framed; every body byte is
// handed on unchanged, heads that look like heads inside bodies included.
TEST(ResponseFraming, FindsEveryHeadOfAConnection) {
    struct Case {
        const char* what;
        std::vector<ExpectedReply> requests;
        std::string stream;
        std::size_t heads;  // heads the framing must find (each DENY among them rewritten)
    };
    const std::string fake = kDeny + "abcde";  // a body that holds a head
    const Case cases[] = {
        {"length", {{}, {}}, kDeny + "12345" + kDeny + "67890", 2},
        {"a body holding a head", {{}, {}},
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fake.size()) + "\r\n\r\n" + fake + kDeny + "xxxxx", 2},
        {"chunked with extension and trailer", {{}, {}},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\n" + kDeny.substr(0, 5) +
             "\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: x\r\n\r\n" + kDeny + "12345", 2},
        {"HEAD then GET", {{true, ""}, {}}, kDeny + kDeny + "12345", 2},
        {"204 and 304 have no body", {{}, {}, {}},
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n" +
             kDeny + "12345", 3},
        {"100 Continue, 103 hints, then the reply", {{}},
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + kDeny + "12345", 3},
        {"101 upgrade", {{}, {}},
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + kDeny + "12345", 1},
        {"up to the close", {{}, {}}, "HTTP/1.1 200 OK\r\nServer: a\r\n\r\n" + kDeny, 1},
        {"other coding up to the close", {{}, {}},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + kDeny, 1},
        {"HTTP/1.0 with a length", {{}, {}}, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab" + kDeny + "12345", 2},
        {"not HTTP", {{}}, "SSH-2.0-x\r\n\r\n" + kDeny, 1},
        {"bare line ends", {{}}, "HTTP/1.1 200 OK\nX-Frame-Options: DENY\n\nhi", 1},
        {"broken chunks", {{}, {}},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + kDeny + "12345", 1},
        {"two lengths that differ", {{}, {}}, "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nab" + kDeny, 1},
        {"more replies than requests", {{}}, kDeny + "12345" + kDeny + "67890", 2},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.stream.size()}) {
            auto got = feed(c.stream, piece, c.requests);
            EXPECT_EQ(got.heads.size(), c.heads) << c.what << " piece " << piece;
            // Every DENY among the found heads shows in the program's frame; nothing else changed.
            std::string want = c.stream;
            std::size_t rewritten = 0;
            for (const auto& h : got.heads) rewritten += h == kDenyShown;
            std::size_t at = 0;
            for (std::size_t i = 0; i < rewritten; ++i) {
                at = want.find(kDeny, at);
                ASSERT_NE(at, std::string::npos) << c.what;
                // The body that holds a head is a body: its head-like bytes are not the ones found.
                if (std::string(c.what) == "a body holding a head" && i == 0) at = want.find(kDeny, at + 1);
                want.replace(at, kDeny.size(), kDenyShown);
                at += kDenyShown.size();
            }
            EXPECT_EQ(got.bytes, want) << c.what << " piece " << piece;
        }
    }
}

TEST(ResponseFraming, AHeadTooLargeGoesOnUnchanged) {
    std::string head = "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nX-Big: " + std::string(200, 'a') + "\r\n\r\nbody";
    auto got = feed(head, 16, {{}}, 64);
    EXPECT_EQ(got.bytes, head);
    // A head never ended goes on as it came when the stream ends.
    auto cut = feed("HTTP/1.1 200 OK\r\nX-Frame", 4, {{}});
    EXPECT_EQ(cut.bytes, "HTTP/1.1 200 OK\r\nX-Frame");
    EXPECT_TRUE(cut.heads.empty());
}

std::string shown(const std::string& fields, std::string_view cors = {}) {
    const std::string head = "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
    auto parsed = parse_response_head(head);
    EXPECT_TRUE(parsed) << head;
    if (!parsed) return {};
    auto out = rewrite_response_head(head, *parsed, kOrigin, cors);
    return out.substr(17, out.size() - 17 - 2);  // the fields
}

// The program's page counts as the page's own ancestor, and only it; every other field stays.
TEST(ResponseFraming, TheProgramsPageIsTheOnlyAncestorAdded) {
    struct Case {
        std::string fields, want;
    };
    const Case cases[] = {
        {"X-Frame-Options: DENY\r\n", "Content-Security-Policy: frame-ancestors zerny-app://app\r\n"},
        {"x-frame-options: sameorigin\r\n", "Content-Security-Policy: frame-ancestors 'self' zerny-app://app\r\n"},
        {"X-Frame-Options: SAMEORIGIN\r\nX-Frame-Options: DENY\r\n",
         "Content-Security-Policy: frame-ancestors zerny-app://app\r\n"},
        {"X-Frame-Options: SAMEORIGIN, DENY\r\n", "Content-Security-Policy: frame-ancestors zerny-app://app\r\n"},
        // What no browser reads as a refusal is left to the browser.
        {"X-Frame-Options: ALLOW-FROM http://a.example\r\n", "X-Frame-Options: ALLOW-FROM http://a.example\r\n"},
        {"Content-Security-Policy: default-src 'self'; frame-ancestors 'self'; img-src *\r\n",
         "Content-Security-Policy: default-src 'self'; frame-ancestors 'self' zerny-app://app; img-src *\r\n"},
        {"Content-Security-Policy: frame-ancestors 'none'\r\n", "Content-Security-Policy: frame-ancestors zerny-app://app\r\n"},
        {"Content-Security-Policy: FRAME-ANCESTORS  'self'   http://a.example ;script-src 'none'\r\n",
         "Content-Security-Policy: FRAME-ANCESTORS  'self'   http://a.example zerny-app://app ;script-src 'none'\r\n"},
        {"Content-Security-Policy: frame-ancestors;\r\n", "Content-Security-Policy: frame-ancestors zerny-app://app;\r\n"},
        {"Content-Security-Policy: frame-ancestors 'self', frame-ancestors 'none'\r\n",
         "Content-Security-Policy: frame-ancestors 'self' zerny-app://app, frame-ancestors zerny-app://app\r\n"},
        // With a policy's frame-ancestors, browsers ignore X-Frame-Options: it goes.
        {"X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'self'\r\n",
         "Content-Security-Policy: frame-ancestors 'self' zerny-app://app\r\n"},
        // Policies without frame-ancestors, and reports only, stay as they are.
        {"Content-Security-Policy: default-src 'none'\r\nX-Frame-Options: DENY\r\n",
         "Content-Security-Policy: default-src 'none'\r\nContent-Security-Policy: frame-ancestors zerny-app://app\r\n"},
        {"Content-Security-Policy-Report-Only: frame-ancestors 'none'\r\n",
         "Content-Security-Policy-Report-Only: frame-ancestors 'none'\r\n"},
        {"Content-Type: text/html\r\nSet-Cookie: a=b\r\n", "Content-Type: text/html\r\nSet-Cookie: a=b\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.fields), c.want) << c.fields;
    // A head with neither field is handed on byte for byte.
    const std::string plain = "HTTP/1.1 404 Not Found\r\nServer: x \r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(rewrite_response_head(plain, *parse_response_head(plain), kOrigin), plain);
}

// The reply to the host's own page asking by number lets that page read it, as the same origin could.
TEST(ResponseFraming, ARequestByNumberFromTheHostsPageMayReadItsReply) {
    const std::string origin = "http://abc.localhost:8088";
    EXPECT_EQ(shown("Content-Type: application/json\r\nSet-Cookie: s=1\r\nAccess-Control-Allow-Origin: *\r\nX-Page: 2\r\n",
                    origin),
              "Content-Type: application/json\r\nSet-Cookie: s=1\r\nX-Page: 2\r\n"
              "Access-Control-Allow-Origin: http://abc.localhost:8088\r\nAccess-Control-Allow-Credentials: true\r\n"
              "Access-Control-Expose-Headers: Content-Type, X-Page\r\nVary: Origin\r\n");
}

TEST(ResponseFraming, ParsesOnlyStatusLinesOfHttp1) {
    EXPECT_TRUE(parse_response_head("HTTP/1.1 200\r\n\r\n"));
    EXPECT_TRUE(parse_response_head("HTTP/1.0 404 Not Found\r\nA: b\r\n\r\n"));
    EXPECT_FALSE(parse_response_head("HTTP/2 200\r\n\r\n"));
    EXPECT_FALSE(parse_response_head("HTTP/1.1 20 OK\r\n\r\n"));
    EXPECT_FALSE(parse_response_head("HTTP/1.1 200OK\r\n\r\n"));
    EXPECT_FALSE(parse_response_head("HTTP/1.1 200 OK\r\n folded\r\n\r\n"));
    EXPECT_FALSE(parse_response_head("HTTP/1.1 200 OK\r\nA : b\r\n\r\n"));
}

} // namespace
} // namespace zerny::session
