// Node identities: Ed25519 keys from libsodium, and the text form of transport addresses.
#include <sodium.h>

#include <cstdlib>

#include "platform/p2p/endpoint.h"

namespace zerny::p2p {

namespace {
// The static makes sodium_init run once. Every public function here calls this before using
// libsodium.
void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; a failure means no usable random source.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}
}  // namespace

// Only the random seed is stored; public_key and sign derive the full keypair from it each time.
SecretKey SecretKey::generate() {
    ensure_sodium();
    SecretKey key;
    randombytes_buf(key.seed_.data(), key.seed_.size());
    return key;
}

// Any length other than 32 is rejected, so the seed is never truncated or padded.
std::optional<SecretKey> SecretKey::from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != 32) return std::nullopt;
    SecretKey key;
    std::copy(seed.begin(), seed.end(), key.seed_.begin());
    return key;
}

// Derives the keypair from the seed and wipes the expanded secret key before returning the public
// half.
NodeId SecretKey::public_key() const {
    ensure_sodium();
    NodeId pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
    sodium_memzero(sk.data(), sk.size());
    return pk;
}

// Rebuilds the expanded secret key for each call and wipes it after making the 64-byte detached
// signature.
std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const {
    ensure_sodium();
    NodeId pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    sodium_memzero(sk.data(), sk.size());
    return sig;
}

// A signature of the wrong length returns false before libsodium is called.
bool verify_signature(const NodeId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
    ensure_sodium();
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       signer.data()) == 0;
}

// Accepts only 32 bytes that crypto_core_ed25519_is_valid_point reports as a valid Ed25519 point.
bool is_valid_node_identity(const NodeId& id) {
    ensure_sodium();
    return crypto_core_ed25519_is_valid_point(id.data()) == 1;
}

std::string to_string(const TransportAddr& addr) {
    if (const auto* relay = std::get_if<RelayUrl>(&addr)) return relay->url;
    const auto& ep = std::get<asio::ip::udp::endpoint>(addr);
    // Appended piece by piece: GCC 12 warns (falsely) about "literal" + a temporary string.
    std::string text;
    if (ep.address().is_v6()) text += '[';
    text += ep.address().to_string();
    if (ep.address().is_v6()) text += ']';
    text += ':';
    text += std::to_string(ep.port());
    return text;
}

}  // namespace zerny::p2p
