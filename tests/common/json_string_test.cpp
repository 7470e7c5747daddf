#include "common/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace zerny {
namespace {

TEST(JsonString, LiteralsEscapeOnlyWhatMustBeEscaped) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"显微镜 P2P 直连", "\"显微镜 P2P 直连\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string_literal(c.in), c.out);
}

// Ill-formed UTF-8 is replaced as JSON libraries replace it (one U+FFFD per maximal part of a
// sequence), so the panel's scripts and the store's JSON text read the same whoever wrote them.
TEST(JsonString, IllFormedUtf8IsReplacedAsAJsonLibraryReplacesIt) {
    const std::string cases[] = {
        "\x80", "\xC0\xAF", "\xC2", "\xC2x", "\xE0\x80\x80", "\xE0\xA0", "\xE0\xA0x", "\xED\xA0\x80",
        "\xED\x9F\xBF", "\xEF\xBF\xBF", "\xF0\x80\x80\x80", "\xF0\x90\x80", "\xF0\x9F\x94\xAC", "\xF4\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80", "\xFE\xFF", "a\xE4\xB8x\xE4\xB8\xADz", "\xC3\xA9\xC3", "\xE2\x82\xAC\x80\x80",
    };
    for (const auto& text : cases) {
        const auto expected = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        EXPECT_EQ(json_string_literal(text), expected) << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace zerny
