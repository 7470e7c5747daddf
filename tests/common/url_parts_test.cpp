/*
 * Checks url::split and url::scheme_end: a scheme of a letter then scheme characters up to a
 * colon, then an optional authority, a path and an optional query, with the fragment dropped.
 */
#include "common/url_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using zerny::url::split;

TEST(UrlParts, SplitsSchemeAuthorityPathAndQuery) {
    struct Case {
        std::string_view text;
        std::string_view scheme;
        std::optional<std::string_view> authority;
        std::string_view path;
        std::optional<std::string_view> query;
    };
    // An authority exists only after "//" and may be empty; the query stops at "#", so "#f?q" has
    // no query, while a bare "?" gives an empty query rather than none; case is kept as written.
    const Case cases[] = {
        {"https://relay.example:443/a/b?x=1#top", "https", "relay.example:443", "/a/b", "x=1"},
        {"HTTP://Host", "HTTP", "Host", "", std::nullopt},
        {"http://host?q", "http", "host", "", "q"},
        {"http://host#f?q", "http", "host", "", std::nullopt},
        {"http://", "http", "", "", std::nullopt},
        {"http:///path", "http", "", "/path", std::nullopt},
        {"zerny-viewer://connect?c=ZR1.x&n=a", "zerny-viewer", "connect", "", "c=ZR1.x&n=a"},
        {"http:/only/path", "http", std::nullopt, "/only/path", std::nullopt},
        {"data:text/plain,hi?x", "data", std::nullopt, "text/plain,hi", "x"},
        {"a+b.c-d:", "a+b.c-d", std::nullopt, "", std::nullopt},
        {"http://u@[::1]:8/p?", "http", "u@[::1]:8", "/p", ""},
    };
    for (const auto& c : cases) {
        auto parts = split(c.text);
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(parts->scheme, c.scheme) << c.text;
        EXPECT_EQ(parts->authority, c.authority) << c.text;
        EXPECT_EQ(parts->path, c.path) << c.text;
        EXPECT_EQ(parts->query, c.query) << c.text;
    }
}

TEST(UrlParts, NeedsALetterThenSchemeCharactersThenAColon) {
    // Empty text, a leading digit, a space or underscore in the scheme, no colon, or a leading
    // space each make split fail.
    for (std::string_view text : {"", ":", "://host", "1http://host", "ht tp://host", "ht_tp://host", "http",
                                  "/relative/path", " http://host"})
        EXPECT_FALSE(split(text)) << '"' << text << '"';
    // scheme_end gives the colon's offset, 6 in "mailto:x@y", or npos when there is no scheme.
    EXPECT_EQ(zerny::url::scheme_end("mailto:x@y"), 6u);
    EXPECT_EQ(zerny::url::scheme_end("no-colon"), std::string_view::npos);
}

} // namespace
