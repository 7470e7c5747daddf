// Data protection for the current user: authenticated encryption (XChaCha20-Poly1305) under a
// 32-byte key that only this user can read, kept outside the configuration folder so that a copied
// configuration file reveals nothing. No prompt, no service, fast.
//
// Blob layout: version byte 0x01 ‖ 24-byte random nonce ‖ ciphertext ‖ 16-byte tag; the version byte
// is also the associated data. A blob made under another key, or changed in any byte, is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace zerny::platform {

// The key file: "Zerny Viewer/user-protection.key" in the XDG data home (nothing without a home).
std::optional<std::filesystem::path> protection_key_path();

// Encrypts `plain` for the current user; creates the key file (0600) on first use.
Result<std::vector<std::uint8_t>> protect_for_current_user(std::span<const std::uint8_t> plain);

// Reverses protect_for_current_user. Fails when the key is missing or the blob is damaged or was
// made under another key.
Result<std::vector<std::uint8_t>> unprotect_for_current_user(std::span<const std::uint8_t> blob);

} // namespace zerny::platform
