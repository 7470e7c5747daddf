/*
 * Tests for pairing codes: a JSON payload with fields n, r and an optional t, read from an object
 * or a two- or three-element array, then base64url-encoded behind the "ZR1." prefix.
 * parse_pairing_code trims blanks, checks the prefix, decodes the body and reads the JSON, and
 * each stage has its own error text. Host ids are read separately as 64 hex digits into a 32-byte
 * NodeKey. Errors are compared through text(), outermost() and messages(), the last giving the
 * chain of messages.
 */
#include "store/pairing_code.h"

#include <gtest/gtest.h>

#include "common/base64url.h"

using namespace zerny;
using namespace zerny::store;

namespace {

// Exactly 64 hex digits, the only length parse_host_node_id accepts.
const std::string kHost = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

// Aggregate order is n, r, t. The sample carries a token, so t also has to survive a round trip.
PairingPayload sample() { return {kHost, {"https://relay.example/"}, "secret-token"}; }

} // namespace

TEST(PairingPayloadJson, FollowsTheReadingRules) {
    struct Case {
        std::string json;
        std::optional<PairingPayload> expected;
        std::string error_start;  // when invalid
    };
    // Key order is free and unknown keys are skipped, even nested ones holding 1e400. Keys are
    // case-sensitive. An out-of-range number is refused only where a string is wanted. Blanks
    // around the JSON pass, but a leading byte-order mark and anything after a NUL byte do not.
    const Case cases[] = {
        {R"({"n":"x","r":[]})", PairingPayload{"x", {}, ""}, ""},
        {R"({"t":"tok","r":["a","b"],"n":"x","extra":{"deep":[1,null]}})", PairingPayload{"x", {"a", "b"}, "tok"}, ""},
        {R"(["x",[]])", PairingPayload{"x", {}, ""}, ""},
        {R"(["x",["a"],"tok"])", PairingPayload{"x", {"a"}, "tok"}, ""},
        {" \n{\"n\":\"x\",\"r\":[]}\r\n\t ", PairingPayload{"x", {}, ""}, ""},
        {R"({"n":"x","n":"y","r":[]})", std::nullopt, "duplicate field `n`"},
        {R"({"r":[]})", std::nullopt, "missing field `n`"},
        {R"({"n":"x"})", std::nullopt, "missing field `r`"},
        {R"(["x"])", std::nullopt, "invalid length 1, expected struct PairingPayload with 3 elements"},
        {R"(["x",[],"t",1])", std::nullopt, "invalid length 4, expected struct PairingPayload with 3 elements"},
        {R"("text")", std::nullopt, "invalid type: string, expected struct PairingPayload"},
        {R"(42)", std::nullopt, "invalid type: integer, expected struct PairingPayload"},
        {R"(null)", std::nullopt, "invalid type: null, expected struct PairingPayload"},
        {R"({"n":null,"r":[]})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"n":"x","r":null})", std::nullopt, "invalid type: null, expected a sequence"},
        {R"({"n":"x","r":[1]})", std::nullopt, "invalid type: integer, expected a string"},
        {R"({"n":"x","r":[],"t":null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"N":"x","r":[]})", std::nullopt, "missing field `n`"},
        {R"({"n":"x","r":[],"v":1e400})", PairingPayload{"x", {}, ""}, ""},
        {R"({"v":[-1e400,{"w":1e999}],"n":"x","r":[]})", PairingPayload{"x", {}, ""}, ""},
        {R"({"n":"x","r":[1e400]})", std::nullopt, "invalid type: floating point, expected a string"},
        {R"({"n":"x","r":[]} {})", std::nullopt, "parse error"},
        {"", std::nullopt, "parse error"},
        {"\xEF\xBB\xBF{\"n\":\"x\",\"r\":[]}", std::nullopt, "expected value"},
        {std::string("{\"n\":\"x\",\"r\":[]}\0junk", 21), std::nullopt, "trailing characters at line 1 column 16"},
        {std::string("{\"n\":\"x\",\"r\":[]}\0", 17), std::nullopt, "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = pairing_payload_from_json(c.json);
        if (c.expected) {
            ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().text();
            EXPECT_EQ(*r, *c.expected) << c.json;
        } else {
            ASSERT_FALSE(r.ok()) << c.json;
            // rfind(prefix, 0) == 0 is a starts-with test, so only the given start of the message
            // is compared.
            EXPECT_EQ(r.error().text().rfind(c.error_start, 0), 0u) << c.json << " gave " << r.error().text();
        }
    }
}

TEST(ParsePairingCode, DecodesAValidCodeWithBlanksAround) {
    std::string code = make_pairing_code(sample());
    EXPECT_EQ(code.rfind("ZR1.", 0), 0u);
    // Besides ASCII blanks, U+3000 and U+00A0 around the code are trimmed too, so trimming goes
    // beyond ASCII whitespace.
    for (std::string padded : {code, "  " + code + "  ", "\r\n" + code + "\n", "\u3000" + code + "\u3000\u00A0"}) {
        auto p = parse_pairing_code(padded);
        ASSERT_TRUE(p.ok()) << p.error().text();
        EXPECT_EQ(*p, sample());
    }
}

TEST(ParsePairingCode, Failures) {
    const std::string code = make_pairing_code(sample());
    // The base64url body after the four-character "ZR1." prefix.
    const std::string body = code.substr(4);
    // A payload whose Base64 form needs two padding characters.
    PairingPayload padded_payload = sample();
    while (pairing_payload_to_json(padded_payload).size() % 3 != 1) padded_payload.t += "x";
    const std::string padded = make_pairing_code(padded_payload) + "==";
    std::string standard = code;
    // '+' belongs to standard Base64 but not to base64url, so it is refused as symbol 43. Offsets
    // count within the body, not the whole code.
    standard[4] = '+';
    struct Case { std::string code, text; };
    // The prefix test is case-sensitive and needs the dot. Input that is blank only trims to empty
    // and fails the same test.
    const Case cases[] = {
        {"", "配对码格式错误(应以 ZR1. 开头)"},
        {" \u3000\n", "配对码格式错误(应以 ZR1. 开头)"},
        {"ZR1", "配对码格式错误(应以 ZR1. 开头)"},
        {"zr1." + body, "配对码格式错误(应以 ZR1. 开头)"},
        {"ZR1" + body, "配对码格式错误(应以 ZR1. 开头)"},
        {"ZR2." + body, "配对码格式错误(应以 ZR1. 开头)"},
        {padded, "配对码编码无效: Invalid padding"},
        {standard, "配对码编码无效: Invalid symbol 43, offset 0."},
        {"ZR1." + body.substr(0, 8) + "\n" + body.substr(8), "配对码编码无效: Invalid symbol 10, offset 8."},
        {"ZR1. " + body, "配对码编码无效: Invalid symbol 32, offset 0."},
    };
    for (const auto& c : cases) {
        auto r = parse_pairing_code(c.code);
        ASSERT_FALSE(r.ok()) << c.code;
        EXPECT_EQ(r.error().text(), c.text) << c.code;
    }
    // The bare prefix decodes to nothing, which is no JSON value.
    auto bare = parse_pairing_code("ZR1.");
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().outermost(), "配对码内容无效");
    EXPECT_EQ(bare.error().messages().size(), 2u);
    // Base64 that is fine but holds a duplicate key.
    std::string dup = R"({"n":"x","n":"x","r":[]})";
    // base64url_encode takes bytes, so the string's characters are viewed as uint8_t without
    // copying.
    auto r = parse_pairing_code("ZR1." + base64url_encode({reinterpret_cast<const std::uint8_t*>(dup.data()), dup.size()}));
    ASSERT_FALSE(r.ok());
    // The Base64 is valid, so the duplicate-key error comes from the JSON stage, behind the
    // content prefix.
    EXPECT_EQ(r.error().text().rfind("配对码内容无效: duplicate field `n`", 0), 0u) << r.error().text();
}

TEST(ParseHostNodeId, ChecksLengthAndEveryDigit) {
    NodeKey expected{};
    // Bytes 1, 9, 17, up to 249 run the high hex digit through all sixteen values, so every digit
    // position is checked both in value and in place.
    for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i * 8 + 1);
    const std::string lower = node_key_hex(expected);
    std::string upper = lower;
    // The upper-case form must give the same key, so digits are read without regard to case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const auto& text : {lower, upper}) {
        auto key = parse_host_node_id(text);
        ASSERT_TRUE(key.ok()) << text;
        EXPECT_EQ(*key, expected);
    }
    struct Case { std::string text, message; };
    std::string chinese;
    // 21 three-byte UTF-8 characters plus "a" make 64 bytes. This passes the length test, which
    // counts bytes, and must fail the digit test.
    for (int i = 0; i < 21; ++i) chinese += "中";
    // Each case has exactly 64 bytes except the length cases, so a sign, a "0x" prefix, a blank or
    // a non-ASCII byte is caught by the per-digit check, not the length check.
    const Case cases[] = {
        {"", "配对码设备标识长度错误"},
        {std::string(63, 'a'), "配对码设备标识长度错误"},
        {std::string(65, 'a'), "配对码设备标识长度错误"},
        {std::string(63, 'a') + "g", "invalid digit found in string"},
        {std::string(62, 'a') + " a", "invalid digit found in string"},
        {"+f" + std::string(62, 'a'), "invalid digit found in string"},
        {"-f" + std::string(62, 'a'), "invalid digit found in string"},
        {"0x" + std::string(62, 'a'), "invalid digit found in string"},
        {"\xC3\xA9" + std::string(62, 'a'), "invalid digit found in string"},
        {chinese + "a", "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = parse_host_node_id(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().text(), c.message) << c.text;
    }
}

TEST(ParsePairingCode, MessagesNeverEchoTheCodesContent) {
    // What a damaged or forged code holds must not reach the log through its error: no value of it
    // (the credential least of all), no line break, nothing of the text the reader stopped at.
    const std::string secret = "s3cret-credential";
    // Each payload is wrong at a spot where a message would naturally quote the offending value or
    // the text around it.
    const std::string payloads[] = {
        R"({"n":")" + secret + R"(","r":")" + secret + R"("})",                  // a string where a list goes
        R"({"n":")" + std::string(64, 'a') + R"(","r":"x\n[unix.1.000] connect_ready"})",
        R"({"n":["s3cret-credential"],"r":[]})",
        R"({"n":"x","r":[],"t":["s3cret-credential"]})",
        R"({"n":"x","r":[7],"t":"s3cret-credential"})",
        R"({"n":"x","r":[],"t":s3cret-credential})",                             // a syntax error inside the value
        R"({"n":"x","r":[],"t":"s3cret-credential)",                             // an unterminated string
        "{\"n\":\"x\",\"r\":[],\"t\":\"s3cret-credential\n\"}",            // a raw line feed in a string
        R"(["s3cret-credential"])",
        R"("s3cret-credential")",
        R"(["x",[],"s3cret-credential",1.5e3])",
        R"({"n":"x","r":[],"t":"s3cret-credential"} s3cret-credential)",
        R"({"n":"x","r":[],"t":"s3cret-credential"} "\nforged")",
        R"({"n":1234567,"r":[]})",
    };
    for (const auto& json : payloads) {
        // Encoding makes every payload pass the prefix and Base64 stages, so each failure comes
        // from reading the content.
        auto r = parse_pairing_code("ZR1." + base64url_encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}));
        ASSERT_FALSE(r.ok()) << json;
        const std::string text = r.error().text();
        EXPECT_EQ(text.rfind("配对码内容无效: ", 0), 0u) << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("unix.1"), std::string::npos) << text;
        EXPECT_EQ(text.find("1234567"), std::string::npos) << text;
        EXPECT_EQ(text.find("last read"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        // A length cap of 200 bytes, so even a message that quotes nothing cannot grow with the
        // input.
        EXPECT_LT(text.size(), 200u) << text;
    }
}
