// Base64url and Unicode white-space trimming, the text forms pairing codes and names are read in.
#include <gtest/gtest.h>

#include "common/base64url.h"
#include "common/utf8.h"

using namespace zerny;

namespace {

// Decodes Base64url to a string, marks the test failed when decoding fails, and then returns an
// empty string.
std::string decode_text(std::string_view b64) {
    auto bytes = base64url_decode(b64);
    EXPECT_TRUE(bytes.ok()) << b64;
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace

TEST(Base64Url, RoundTripsEveryLength) {
    for (std::size_t n = 0; n < 40; ++n) {
        std::vector<std::uint8_t> bytes(n);
        // The values i*37+250 wrap modulo 256, so the bytes mix high and low values for each
        // length from 0 to 39; the encoded text never carries '=' padding.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 250);
        auto text = base64url_encode(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        auto back = base64url_decode(text);
        ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
        EXPECT_EQ(*back, bytes);
    }
    // 0xFB 0xFF gives "-_8": the URL alphabet uses '-' and '_', and two bytes give three symbols
    // without padding.
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "-_8");
    EXPECT_EQ(decode_text("Zm9vYmFy"), "foobar");
    EXPECT_EQ(decode_text("Zm9vYg"), "foob");
}

TEST(Base64Url, DecoderMessages) {
    struct Case { std::string in, message; };
    // Messages name the symbol by its byte value and offset. A length that leaves a single symbol
    // over a multiple of four is refused by its length. A last symbol whose spare bits are not
    // zero is refused as a last symbol. '=' after an incomplete last group is "Invalid padding";
    // anywhere else it is an invalid symbol at its offset.
    const Case cases[] = {
        {"Q", "Invalid input length: 1"},
        {"QUFBQ", "Invalid input length: 5"},
        {"QR", "Invalid last symbol 82, offset 1."},
        {"QUF", "Invalid last symbol 70, offset 2."},
        {"QQ==", "Invalid padding"},
        {"QUE=", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"=abc", "Invalid symbol 61, offset 0."},
        {"ab=c", "Invalid symbol 61, offset 2."},
        {"ab==cdef", "Invalid symbol 61, offset 2."},
        {"QUFB=", "Invalid symbol 61, offset 4."},
        {"ab+c", "Invalid symbol 43, offset 2."},
        {"ab/cdefg", "Invalid symbol 47, offset 2."},
        {"abcd\nefgh", "Invalid symbol 10, offset 4."},
        {"abcde\n", "Invalid symbol 10, offset 5."},
        {"abcd\n", "Invalid symbol 10, offset 4."},
        {"ab cd", "Invalid symbol 32, offset 2."},
        {"ab\xE3\x80\x80" "cd", "Invalid symbol 227, offset 2."},
        {"ab\xE3\x80\x80", "Invalid symbol 128, offset 4."},  // a stray last byte is named first
    };
    for (const auto& c : cases) {
        auto r = base64url_decode(c.in);
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.error().text(), c.message) << c.in;
    }
}

TEST(TrimWhiteSpace, RemovesExactlyTheWhiteSpaceCharacters) {
    // Each listed character, ASCII controls and Unicode spaces alike, is removed from both ends
    // however often it repeats, while the inner space stays.
    const char* white[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005",
                           "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (const char* w : white) {
        std::string padded = std::string(w) + w + "x y" + w;
        EXPECT_EQ(utf8::trim_white_space(padded), "x y") << padded;
    }
    // Look-alikes that are not white space stay.
    const char* kept[] = {"\u200B", "\uFEFF", "\u180E", "\u2060", "\xFF", "\xE3\x80"};
    // Ill-formed bytes at either end are kept as well, not skipped or taken for white space.
    for (const char* k : kept) {
        std::string padded = std::string(k) + "x" + k;
        EXPECT_EQ(utf8::trim_white_space(padded), padded) << padded;
    }
    // Text made only of white space trims to empty.
    EXPECT_EQ(utf8::trim_white_space(" \u3000 "), "");
    EXPECT_EQ(utf8::trim_white_space(""), "");
}
