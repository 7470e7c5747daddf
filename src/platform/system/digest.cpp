#include "platform/system/digest.h"

#include <sodium.h>

#include <mutex>

namespace zerny::platform {

std::string sha256_base64(std::string_view bytes) {
    // The hash needs no initialised library, but libsodium asks for it before any call.
    static std::once_flag once;
    std::call_once(once, [] { (void)sodium_init(); });
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return text;
}

} // namespace zerny::platform
