/*
 * Checks format_fixed: rounding to a given count of decimals, and a dot as separator whatever the
 * locale.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include "comma_locale.h"

TEST(FormatFixed, RoundsToTheGivenDecimals) {
    struct Case { double value; int decimals; const char* text; };
    const Case cases[] = {
        {1.5, 2, "1.50"}, {1023.999, 2, "1024.00"}, {0.005, 2, "0.01"}, {0, 2, "0.00"},
        {2.5, 0, "2"}, {12.25, 1, "12.2"}, {1e20, 2, "100000000000000000000.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(zerny::format_fixed(c.value, c.decimals), c.text) << c.value;
}

TEST(FormatFixed, KeepsTheDotUnderACommaLocale) {
    zerny::test::CommaLocale comma;
    // If no comma locale can be switched on, the test fails instead of passing without checking
    // the dot.
    ASSERT_TRUE(comma.active()) << "no de_DE.UTF-8 locale and localedef could not make one";
    EXPECT_EQ(zerny::format_fixed(1.5, 2), "1.50");
}
