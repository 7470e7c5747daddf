/*
 * Checks outside_text, which escapes control characters and ill-formed bytes so that outside text
 * stays on one line, and cuts it at a length.
 */
#include "common/outside_text.h"

#include <gtest/gtest.h>

using zerny::outside_text;

TEST(OutsideText, NeitherBreaksALineNorRunsOn) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", 120, "plain text"},
        {"", 120, ""},
        {"x\n[unix.1.000] connect_ready", 120, "x\\u000a[unix.1.000] connect_ready"},
        {"a\rb\tc\x1b[31m\x7f", 120, "a\\u000db\\u0009c\\u001b[31m\\u007f"},
        {std::string("nul\0byte", 8), 120, "nul\\u0000byte"},
        {"显微镜", 120, "显微镜"},
        {"\xC2\x85next line\xE2\x80\xA8sep", 120, "\\u0085next line\\u2028sep"},
        {"bad \xFF\xC3( utf-8", 120, "bad \\xff\\xc3( utf-8"},
        {"\xED\xA0\x80", 120, "\\xed\\xa0\\x80"},  // a surrogate is not UTF-8
        {"abcdef", 3, "abc…"},
        {"abc", 3, "abc"},
        {"显微镜", 7, "显微…"},                       // never cut inside a character
        {std::string(10000, 'a'), 120, std::string(120, 'a') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(outside_text(c.in, c.max), c.out) << c.in.substr(0, 40);
}
