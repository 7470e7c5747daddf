// Where a chunked body ends, as each side of the proxy frames it: the same bytes through the reply
// side's rules (a blank may end a chunk's size, each trailer line held to the chunk-line limit) and
// the request side's (only ';', the trailer section held to the head limit), whatever the pieces.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "session/chunked_body.h"
#include "session/request_framing.h"

namespace zerny::session {
namespace {

using Result = ChunkedBody::Result;

struct Outcome {
    Result result;
    std::size_t taken;  // bytes taken in all, up to the end or the byte found bad
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    const char* names[] = {"more", "done", "bad"};
    return out << names[static_cast<int>(o.result)] << " after " << o.taken;
}

const ChunkedBody::Rules kReplyRules{.blank_after_size = true, .trailer_limit = 0};
const ChunkedBody::Rules kRequestRules{.blank_after_size = false, .trailer_limit = kRequestHeadLimit};

// Feeds `body` in pieces of `piece` bytes, as the framings do, until it ends or is bad.
Outcome feed(ChunkedBody::Rules rules, const std::string& body, std::size_t piece) {
    ChunkedBody chunks(rules);
    chunks.start();
    std::size_t at = 0;
    while (at < body.size()) {
        auto step = chunks.next(std::string_view(body).substr(at, piece));
        at += step.taken;
        if (step.result != Result::more) return {step.result, at};
    }
    return {Result::more, at};
}

std::string trailers(std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) out += "X-Sum: 0123456789abcdef0123456789abcdef\r\n";
    return out;
}

TEST(ChunkedBody, EachSideFindsTheEndByItsOwnRules) {
    const std::string kLongExtension = "1;" + std::string(4092, 'a') + "\r\n";  // a line of 4096 bytes
    const std::string kLongTrailer = "X:" + std::string(4092, 'a') + "\r\n";    // a trailer line of 4096 bytes
    const std::string kManyTrailers = trailers(1700);                            // 69700 bytes of short lines
    struct Case {
        const char* name;
        std::string body;
        Outcome reply;
        Outcome request;
    } cases[] = {
        {"plain chunks", "5\r\nhello\r\n0\r\n\r\n", {Result::done, 15}, {Result::done, 15}},
        {"an extension after ';'", "5;a=b\r\nhello\r\n0\r\n\r\n", {Result::done, 19}, {Result::done, 19}},
        {"a blank after the size", "5 \r\nhello\r\n0\r\n\r\n", {Result::done, 16}, {Result::bad, 1}},
        {"a tab and an extension after the size", "5\t;a\r\nhello\r\n0\r\n\r\n", {Result::done, 18},
         {Result::bad, 1}},
        {"a blank before the size", " 5\r\nhello\r\n0\r\n\r\n", {Result::bad, 0}, {Result::bad, 0}},
        {"a size of 15 digits", "000000000000005\r\nhello\r\n0\r\n\r\n", {Result::done, 29}, {Result::done, 29}},
        {"a size of 16 digits", "0000000000000005\r\n", {Result::bad, 15}, {Result::bad, 15}},
        {"a chunk line at the limit", kLongExtension + "x\r\n0\r\n\r\n", {Result::done, 4096 + 8},
         {Result::done, 4096 + 8}},
        {"a chunk line over the limit", "1;a" + kLongExtension, {Result::bad, 4096}, {Result::bad, 4096}},
        {"a trailer line at the limit", "0\r\n" + kLongTrailer + "\r\n", {Result::done, 3 + 4096 + 2},
         {Result::done, 3 + 4096 + 2}},
        {"a trailer line over the limit", "0\r\nX" + kLongTrailer + "\r\n", {Result::bad, 3 + 4096},
         {Result::done, 3 + 4097 + 2}},
        {"a trailer section over the head limit", "0\r\n" + kManyTrailers + "\r\n",
         {Result::done, 3 + kManyTrailers.size() + 2}, {Result::bad, 3 + kRequestHeadLimit}},
        {"chunk data without its CRLF", "5\r\nhelloX", {Result::bad, 8}, {Result::bad, 8}},
        {"a body not yet ended", "5\r\nhel", {Result::more, 6}, {Result::more, 6}},
        {"bytes after the end are not taken", "0\r\n\r\nGET", {Result::done, 5}, {Result::done, 5}},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.body.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(feed(kReplyRules, c.body, piece), c.reply);
            EXPECT_EQ(feed(kRequestRules, c.body, piece), c.request);
        }
    }
}

TEST(ChunkedBody, StartsAfreshForTheNextBody) {
    ChunkedBody chunks(kRequestRules);
    chunks.start();
    auto bad = chunks.next("5\r\nhelloX");
    ASSERT_EQ(bad.result, Result::bad);
    chunks.start();
    auto step = chunks.next("3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(step.result, Result::done);
    EXPECT_EQ(step.taken, 13u);
}

} // namespace
} // namespace zerny::session
