/*
 * Serves the program's pages from a table of brotli-compressed files. A request path is first
 * turned into a lookup key: the query and fragment are cut off, percent escapes are decoded, and
 * invalid UTF-8 becomes U+FFFD. serve then tries a fixed list of candidate keys, and each hit is
 * decompressed on every call. Nothing is cached, and a file that fails to decompress is treated as
 * absent.
 */
#include "shell/assets/embedded_asset_table.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace zerny::shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at the start of `s`, or, when it is invalid, minus the length
// of its maximal invalid subpart (at least 1), so that one U+FFFD replaces it.
int utf8_sequence(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // Bytes 0x80–0xC1 and 0xF5–0xFF cannot start a sequence, so each one is replaced on its
        // own.
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // A sequence cut off by the end of the input gives up the bytes seen so far. For example,
        // "\xE2\x82" at the very end returns -2, and both bytes become one U+FFFD.
        if (static_cast<size_t>(i) >= s.size()) return -i;
        const unsigned char c = b(i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) return -i;
    }
    return length;
}

} // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' not followed by two hex digits is copied unchanged, so "%zz" and a trailing "%4"
        // stay as they are.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    // The decoded bytes are validated in a second pass, because escapes can produce byte sequences
    // that are not UTF-8.
    std::string out;
    out.reserve(bytes.size());
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const int n = utf8_sequence(rest);
        if (n > 0) {
            out.append(rest.substr(0, static_cast<size_t>(n)));
            rest.remove_prefix(static_cast<size_t>(n));
        } else {
            out.append("\xEF\xBF\xBD");
            rest.remove_prefix(static_cast<size_t>(-n));
        }
    }
    return out;
}

std::string asset_lookup_key(std::string_view address_path) {
    // For example, "/a%20b/?q" is cut to "/a%20b/", loses its trailing slash and becomes "/a b".
    // Both "" and "/" end up as "/index.html".
    std::string_view path = address_path.substr(0, address_path.find_first_of("?#"));
    if (ends_with(path, "/")) path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    if (decoded.empty()) {
        decoded = "index.html";
    } else if (decoded.front() == '/') {
        decoded.erase(0, 1);
    }
    return "/" + decoded;
}

std::string_view asset_content_type(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".js")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::string out;
    std::array<uint8_t, 16384> chunk;
    size_t available_in = stream.size();
    const uint8_t* next_in = stream.data();
    // The whole input is given to the decoder at once, so each pass only needs more room for
    // output, one 16 KiB chunk at a time.
    for (;;) {
        size_t available_out = chunk.size();
        uint8_t* next_out = chunk.data();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the stored data is not what the build wrote.
            if (available_in != 0) return std::nullopt;
            return out;
        }
        // A NEEDS_MORE_INPUT result also ends up here, because no further input exists.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // corrupt or cut short
    }
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
    for (const auto& asset : assets_) {
        // The scan is linear and the first entry with the path wins.
        if (asset.path == path) return brotli_decompress(asset.compressed);
    }
    return std::nullopt;
}

std::vector<AssetFile> EmbeddedAssetTable::files() const {
    std::vector<AssetFile> out;
    for (const auto& asset : assets_) {
        // Entries that fail to decompress are left out instead of failing the whole list.
        if (auto bytes = brotli_decompress(asset.compressed)) {
            out.push_back({std::string(asset.path), std::move(*bytes)});
        }
    }
    return out;
}

std::vector<std::string> EmbeddedAssetTable::script_hashes(std::string_view /*page_path*/) const {
    // Every page gets the same full list of hashes, whatever the page path is.
    return {script_hashes_.begin(), script_hashes_.end()};
}

Result<ServedAsset> EmbeddedAssetTable::serve(std::string_view address_path) const {
    const std::string key = asset_lookup_key(address_path);
    // For "/about" the candidates are "/about", "/about.html", "/about/index.html", then
    // "/index.html". Any unknown path therefore gets the index page, and the error below happens
    // only when there is no index page either.
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (auto bytes = get(candidate)) {
            return ServedAsset{candidate, std::string(asset_content_type(candidate)), std::move(*bytes)};
        }
    }
    return Error("no embedded page for " + key);
}

} // namespace zerny::shell
