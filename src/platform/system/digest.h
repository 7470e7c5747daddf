// Digests of bytes (libsodium): the page table's packer hashes the scripts for the pages' policy.
#pragma once

#include <string>
#include <string_view>

namespace zerny::platform {

// SHA-256 of `bytes` in standard Base64 with padding.
std::string sha256_base64(std::string_view bytes);

} // namespace zerny::platform
