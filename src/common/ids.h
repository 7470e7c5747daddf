// Small helpers for node identities shared by the store and the engine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerny {

// A node identity: the node's Ed25519 public key.
using NodeKey = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal characters.
std::string node_key_hex(const NodeKey& key);
// Exactly 64 hexadecimal digits (either case), nothing else; anything else gives nothing.
std::optional<NodeKey> node_key_from_hex(std::string_view text);

// Shortens an identity for display: the whole text when shorter than 19 characters, else its first
// 8 characters, "..." and its last 6. Counts characters (Unicode scalar values), not bytes.
std::string abbreviate_id(std::string_view id);

} // namespace zerny
