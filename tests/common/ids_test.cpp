/*
 * Checks that abbreviate_id counts characters rather than bytes.
 */
#include "common/ids.h"

#include <gtest/gtest.h>

// Up to 18 characters stay whole; longer text keeps the first 8 and last 6 characters around three
// dots, multibyte text included.
TEST(AbbreviateId, CountsCharactersNotBytes) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"", ""},
        {"123456789012345678", "123456789012345678"},            // 18 characters stay whole
        {"1234567890123456789", "12345678...456789"},            // 19 become 17
        {"一二三四五六七八九十一二三四五六七八九", "一二三四五六七八...四五六七八九"},
        {std::string(64, 'a') , "aaaaaaaa...aaaaaa"},
    };
    for (const auto& c : cases) EXPECT_EQ(zerny::abbreviate_id(c.in), c.out) << c.in;
}
