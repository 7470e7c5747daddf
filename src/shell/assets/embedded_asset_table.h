// The page files of both windows, held inside the executable as brotli streams and decompressed
// afresh on every request. The table is read-only, so any thread may look pages up at any time.
#pragma once

#include "common/error.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerny::shell {

// One stored page: its path ("/" + file name) and its brotli stream.
struct EmbeddedAsset {
    std::string_view path;
    std::span<const unsigned char> compressed;
};

// A page as the asset service hands it to the web view.
struct ServedAsset {
    std::string path;          // the table entry that answered, e.g. "/remote.html"
    std::string content_type;  // "text/html", "text/javascript" or "text/css"
    std::string bytes;         // uncompressed
};

struct AssetFile {
    std::string path;
    std::string bytes;
};

class EmbeddedAssetTable {
public:
    // Neither span is copied: both must outlive the table (the generated tables are static data).
    EmbeddedAssetTable(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes)
        : assets_(assets), script_hashes_(script_hashes) {}

    // The uncompressed bytes of the asset at exactly `path`; absent when there is none or its
    // stream does not decompress.
    [[nodiscard]] std::optional<std::string> get(std::string_view path) const;

    // Every asset that decompresses, with its path, in table order.
    [[nodiscard]] std::vector<AssetFile> files() const;

    // Script hashes a page policy would allow for `page_path`: every script asset's
    // "'sha256-<base64>'" text ("/app.js", "/remote.js", then "/patch.js"). No page has inline scripts, so the
    // page itself adds nothing.
    [[nodiscard]] std::vector<std::string> script_hashes(std::string_view page_path) const;

    // The asset service: resolves the path of an address of the application's origin (a query or
    // fragment is ignored) by the lookup rules of `asset_lookup_key` and its fall-backs
    // (key, key + ".html", key + "/index.html", "/index.html").
    [[nodiscard]] Result<ServedAsset> serve(std::string_view address_path) const;

    [[nodiscard]] std::span<const EmbeddedAsset> assets() const { return assets_; }

private:
    std::span<const EmbeddedAsset> assets_;
    std::span<const std::string_view> script_hashes_;
};

// The seven page files compiled into this program (generated at build time from web/).
EmbeddedAssetTable embedded_asset_table();

// Lookup key of an address path: query and fragment dropped, one trailing "/" removed,
// percent-decoded (invalid UTF-8 becomes U+FFFD), empty becomes "index.html", one leading "/"
// removed, then "/" put in front.
std::string asset_lookup_key(std::string_view address_path);

// Content type by extension; "application/octet-stream" for anything that is not a page file.
std::string_view asset_content_type(std::string_view path);

// Percent-decodes `text`; a "%" without two hex digits stays as it is. Byte sequences that are not
// valid UTF-8 become U+FFFD, one per maximal invalid subpart.
std::string percent_decode_lossy(std::string_view text);

// The whole stream decompressed; absent when it is corrupt, truncated or followed by extra bytes.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

} // namespace zerny::shell
