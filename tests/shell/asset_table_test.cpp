// The embedded page table against the real files of web/: lookups and their fall-backs, content
// types, script hashes and the brotli round trip.
#include "shell/assets/embedded_asset_table.h"

#include <brotli/encode.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace zerny::shell {
namespace {

// The page directory comes from the build through `ZERNY_TEST_PAGE_DIR`.
const std::filesystem::path page_dir = ZERNY_TEST_PAGE_DIR;
// These are the exact seven files the embedded table must hold; the tests below compare against
// their bytes on disk.
const char* const page_files[] = {"index.html", "app.js",      "home.css", "styles.css",
                                  "remote.html", "remote.js", "patch.js"};

// A failed read is recorded with `EXPECT_TRUE` yet still returns an empty string, so the caller's
// comparison fails too instead of the test stopping here.
std::string read_page(const std::string& name) {
    std::ifstream in(page_dir / name, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << (page_dir / name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The buffer is sized by `BrotliEncoderMaxCompressedSize`, then shrunk to the size the encoder
// writes back through `size`. It uses quality 5 in text mode.
std::vector<unsigned char> compress(std::string_view text) {
    size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// The hash text computed with a second library (GnuTLS), independent of the generator's.
std::string expected_hash(const std::string& bytes) {
    unsigned char digest[32];
    // A SHA-256 digest is 32 bytes. The base64 output is allocated by GnuTLS and must be freed
    // with `gnutls_free`.
    EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest), 0);
    gnutls_datum_t in{digest, sizeof digest};
    gnutls_datum_t out{};
    EXPECT_EQ(gnutls_base64_encode2(&in, &out), 0);
    std::string b64(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return "'sha256-" + b64 + "'";
}

// Checking the path set catches wrong names, while the size of 7 catches duplicates that a set
// would hide.
TEST(EmbeddedAssetTable, HoldsExactlyTheSevenPageFilesAndEachDecompressesToTheFile) {
    const EmbeddedAssetTable table = embedded_asset_table();
    std::set<std::string> paths;
    for (const auto& asset : table.assets()) paths.insert(std::string(asset.path));
    EXPECT_EQ(paths, (std::set<std::string>{"/index.html", "/app.js", "/home.css", "/styles.css", "/remote.html",
                                            "/remote.js", "/patch.js"}));
    EXPECT_EQ(table.assets().size(), 7u);
    for (const char* name : page_files) {
        const std::string file = read_page(name);
        const auto stored = table.get(std::string("/") + name);
        ASSERT_TRUE(stored) << name;
        EXPECT_EQ(*stored, file) << name;
        const auto it = std::find_if(table.assets().begin(), table.assets().end(),
                                     [&](const EmbeddedAsset& a) { return a.path == std::string("/") + name; });
        // The stored stream must be smaller than the file, which shows the file was stored
        // compressed.
        EXPECT_LT(it->compressed.size(), file.size()) << name << " is stored uncompressed";
    }
    EXPECT_EQ(table.files().size(), 7u);
}

TEST(EmbeddedAssetTable, PageFilesAreUtf8WithoutByteOrderMark) {
    for (const char* name : page_files) {
        const std::string file = read_page(name);
        EXPECT_FALSE(file.rfind("\xEF\xBB\xBF", 0) == 0) << name;
        EXPECT_EQ(percent_decode_lossy(file).size(), file.size()) << name << " holds invalid UTF-8";
    }
}

// Both pages must list the same three hashes in the same order: app.js, remote.js, patch.js.
TEST(EmbeddedAssetTable, ScriptHashesAreTheSha256OfEveryScriptInOrder) {
    const EmbeddedAssetTable table = embedded_asset_table();
    const std::vector<std::string> expected = {expected_hash(read_page("app.js")), expected_hash(read_page("remote.js")),
                                               expected_hash(read_page("patch.js"))};
    for (const char* page : {"/index.html", "/remote.html"}) {
        const auto hashes = table.script_hashes(page);
        EXPECT_EQ(hashes, expected) << page;
        // 53 characters = 8 for "'sha256-" + 44 base64 characters for 32 bytes + 1 closing quote.
        for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
    }
}

TEST(EmbeddedAssetTable, ServesAddressesByThePathRules) {
    const EmbeddedAssetTable table = embedded_asset_table();
    struct Case {
        const char* address_path;
        const char* served;
        const char* content_type;
    };
    // Per these cases, query and fragment are dropped, a missing leading slash is added and one
    // trailing slash removed. "/remote" resolves to "/remote.html", escaped dots are decoded in
    // either case, and unknown paths or invalid UTF-8 fall back to "/index.html".
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/remote.html?hostNodeId=abc&promptRecent=1", "/remote.html", "text/html"},
        {"/remote.html#top", "/remote.html", "text/html"},
        {"/remote", "/remote.html", "text/html"},
        {"remote.html", "/remote.html", "text/html"},
        {"/app%2Ejs", "/app.js", "text/javascript"},
        {"/app%2ejs", "/app.js", "text/javascript"},
        {"/remote.js", "/remote.js", "text/javascript"},
        {"/styles.css", "/styles.css", "text/css"},
        {"/home.css", "/home.css", "text/css"},
        {"/favicon.ico", "/index.html", "text/html"},
        {"/no/such/page", "/index.html", "text/html"},
        {"/%FF", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        const auto served = table.serve(c.address_path);
        ASSERT_TRUE(served) << c.address_path;
        EXPECT_EQ(served->path, c.served) << c.address_path;
        EXPECT_EQ(served->content_type, c.content_type) << c.address_path;
        // Beyond path and content type, the served bytes must equal the file on disk.
        EXPECT_EQ(served->bytes, read_page(std::string(c.served).substr(1))) << c.address_path;
    }
}

TEST(AssetLookupKey, FollowsTheOrderOfTheRules) {
    // The steps apply in order: an empty path maps to "/index.html"; then query and fragment are
    // cut, one trailing and one leading slash are handled, and percent-decoding runs last.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"//", "/"},  // one trailing "/" and one leading "/" removed, nothing more
        {"/a/", "/a"},
        {"/a//", "/a/"},
        {"a", "/a"},
        {"/%2F", "//"},  // decoded after the trailing "/" rule, so the escaped "/" stays
        {"/x%20y.html", "/x y.html"},
        {"/%E4%B8%AD.html", "/\xE4\xB8\xAD.html"},
        {"/a.html?x=1#f", "/a.html"},
    };
    for (const auto& [in, key] : cases) EXPECT_EQ(asset_lookup_key(in), key) << in;
}

TEST(PercentDecodeLossy, DecodesEscapesAndReplacesInvalidUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"%41%62", "Ab"},
        {"%zz%4", "%zz%4"},  // incomplete escapes stay as written
        {"100%", "100%"},
        {"%E4%B8%AD", "\xE4\xB8\xAD"},
        {"%FF", fffd},
        {"%E4%B8", fffd},                      // a cut sequence is one maximal subpart
        {"%E4%B8x", fffd + "x"},
        {"%ED%A0%80", fffd + fffd + fffd},     // surrogates are not UTF-8
        {"%C0%AF", fffd + fffd},               // overlong form
        {"%F4%90%80%80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
    };
    // Each escape is decoded, then invalid UTF-8 is replaced per maximal subpart; the surrogate,
    // overlong and above-U+10FFFF cases each yield one `fffd` per byte.
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

// Only the three page extensions have types; any other extension gets "application/octet-stream".
TEST(AssetContentType, ByExtension) {
    EXPECT_EQ(asset_content_type("/index.html"), "text/html");
    EXPECT_EQ(asset_content_type("/app.js"), "text/javascript");
    EXPECT_EQ(asset_content_type("/styles.css"), "text/css");
    EXPECT_EQ(asset_content_type("/icon.ico"), "application/octet-stream");
}

TEST(EmbeddedAssetTable, AStreamThatDoesNotDecompressCountsAsAbsent) {
    const auto page = compress("<p>page</p>");
    const auto index = compress("<p>index</p>");
    // The cases are: a stream cut in half, a valid stream with a trailing zero byte, and bytes
    // that are no brotli stream at all. Each must count as absent.
    auto truncated = page;
    truncated.resize(truncated.size() / 2);
    auto trailing = page;
    trailing.push_back(0x00);
    const std::vector<unsigned char> garbage = {0xff, 0xff, 0xff, 0xff, 0x12};

    const EmbeddedAsset assets[] = {
        {"/cut", truncated},
        {"/cut.html", page},
        {"/tail", trailing},
        {"/junk", garbage},
        {"/junk/index.html", page},
        {"/index.html", index},
    };
    const EmbeddedAssetTable table(assets, {});
    EXPECT_FALSE(table.get("/cut"));
    EXPECT_FALSE(table.get("/tail"));
    EXPECT_FALSE(table.get("/junk"));
    // "/cut" is unreadable, so serving falls to "/cut.html", and "/junk" falls to
    // "/junk/index.html". "/tail" has neither fallback and reaches "/index.html".
    EXPECT_EQ(table.serve("/cut")->path, "/cut.html");
    EXPECT_EQ(table.serve("/junk")->path, "/junk/index.html");
    EXPECT_EQ(table.serve("/tail")->path, "/index.html");
    EXPECT_EQ(table.serve("/tail")->bytes, "<p>index</p>");
    // `files()` counts only decodable entries: /cut.html, /junk/index.html and /index.html, which
    // makes 3.
    EXPECT_EQ(table.files().size(), 3u);
    EXPECT_TRUE(table.script_hashes("/index.html").empty());
}

// With only an unreadable main page, there is nothing left to fall back to, so serving fails with
// an error naming the requested path.
TEST(EmbeddedAssetTable, FailsOnlyWhenTheMainPageItselfIsUnreadable) {
    const std::vector<unsigned char> garbage = {0x01, 0x02, 0x03};
    const EmbeddedAsset assets[] = {{"/index.html", garbage}};
    const EmbeddedAssetTable table(assets, {});
    const auto served = table.serve("/anything");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text(), "no embedded page for /anything");
}

TEST(BrotliDecompress, LargePageRoundTrips) {
    std::string text;
    // 20000 lines, each with a multi-byte character and a number from `i * 7919 % 10007`, exceed
    // 100000 bytes.
    for (int i = 0; i < 20000; ++i) text += "行 " + std::to_string(i * 7919 % 10007) + "\n";
    ASSERT_GT(text.size(), 100000u);  // more than several output chunks
    const auto stream = compress(text);
    EXPECT_EQ(brotli_decompress(stream), text);
    // Compressing an empty string gives a stream that decodes to an empty string. An empty byte
    // vector, by contrast, is no stream and yields no value.
    EXPECT_EQ(brotli_decompress(compress("")), "");
    EXPECT_FALSE(brotli_decompress({}));
}

} // namespace
} // namespace zerny::shell
