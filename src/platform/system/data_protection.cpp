/*
 * Encrypts and decrypts byte blobs for the current user under a key kept in a file in the data
 * home. Both public calls go through load_key, which initialises libsodium once and, only when
 * protecting, creates the key file if nothing is at its path. It then always reads the key back
 * from disk, so a process that loses the creation race still ends up with the winner's key. Keys
 * live in stack Key objects that are wiped on exit, and buffers read from the file are wiped by
 * hand.
 */
#include "platform/system/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "platform/system/known_folders.h"
#include "platform/system/private_files.h"

namespace zerny::platform {

namespace fs = std::filesystem;

namespace {

// unprotect_for_current_user refuses any other first byte before it loads the key.
constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Wiped when it goes out of scope, so the key does not linger in freed memory.
struct Key {
    std::array<std::uint8_t, kKeyBytes> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The lambda never throws, so sodium_init runs once only; a failed result is then reported on
// every later call.
Status ensure_sodium() {
    static int result = -1;
    static std::once_flag once;
    std::call_once(once, [] { result = sodium_init(); });
    if (result < 0) return Error("sodium_init failed");
    return {};
}

Status read_key(const fs::path& path, Key& key) {
    // A key file is 32 bytes; reading a little more tells a damaged one apart without reading a huge one.
    constexpr std::size_t kReadLimit = 4096;
    auto content = read_private_file(path, kReadLimit, false);
    if (!content) return Error("cannot read the protection key " + path.string() + ": " + content.error().text());
    if (content->found == FileContent::Found::missing)
        return Error("cannot read the protection key " + path.string() + ": " + system_error_text(ENOENT));
    if (content->found == FileContent::Found::too_large)
        return Error("the protection key " + path.string() + " is damaged (larger than " + std::to_string(kReadLimit) +
                     " bytes)");
    auto& bytes = content->bytes;
    // A wrong-sized file is refused rather than cut or padded, and its bytes are wiped first since
    // they may hold key material.
    if (bytes.size() != kKeyBytes) {
        sodium_memzero(bytes.data(), bytes.size());
        return Error("the protection key " + path.string() + " is damaged (" + std::to_string(bytes.size()) +
                     " bytes instead of " + std::to_string(kKeyBytes) + ")");
    }
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    sodium_memzero(bytes.data(), bytes.size());
    return {};
}

// Creates the key file once: the new key is written to a temporary file and linked into place, so a
// second process racing us either wins (and we read its key) or loses; nobody sees half a key.
Status create_key(const fs::path& path) {
    if (auto st = create_private_dirs(path.parent_path()); !st)
        return std::move(st).error().context("cannot create the folder of the protection key");
    Key fresh;
    randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
    std::string temp = path.string() + ".tmp-XXXXXX";
    // mkostemp fills in the XXXXXX of temp in place, so temp names the created file afterwards.
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return Error("cannot create " + temp + ": " + system_error_text(errno));
    // A short write counts as failure, and fsync runs before the link so the name never appears
    // for a key that is not yet on disk.
    bool written = ::fchmod(fd.get(), 0600) == 0 &&
                   ::write(fd.get(), fresh.bytes.data(), fresh.bytes.size()) == static_cast<ssize_t>(kKeyBytes) &&
                   ::fsync(fd.get()) == 0;
    // errno is captured before reset(), whose close may change it; it is only used when a step
    // failed.
    int err = errno;
    fd.reset();
    if (!written) {
        ::unlink(temp.c_str());
        return Error("cannot write " + temp + ": " + system_error_text(err));
    }
    // Unlike rename, link never replaces an existing key. EEXIST means another process won the
    // race and counts as success, since load_key reads the file next.
    int linked = ::link(temp.c_str(), path.c_str());
    err = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && err != EEXIST) return Error("cannot create the protection key " + path.string() + ": " + system_error_text(err));
    return {};
}

Status load_key(bool create_when_missing, Key& key) {
    if (auto st = ensure_sodium(); !st) return st;
    auto path = protection_key_path();
    if (!path) return Error("no home folder for the protection key (neither XDG_DATA_HOME nor HOME is set, and the password database names none)");
    struct stat existing {};
    // Any lstat failure other than ENOENT skips creation and leaves read_key to report the
    // problem. An existing entry of any kind is never created over.
    if (create_when_missing && ::lstat(path->c_str(), &existing) != 0 && errno == ENOENT) {
        if (auto st = create_key(*path); !st) return st;
    }
    return read_key(*path, key);
}

} // namespace

std::optional<fs::path> protection_key_path() {
    auto base = data_home();
    if (!base) return std::nullopt;
    return *base / "Zerny Viewer" / "user-protection.key";
}

Result<std::vector<std::uint8_t>> protect_for_current_user(std::span<const std::uint8_t> plain) {
    Key key;
    if (auto st = load_key(true, key); !st) return std::move(st).error();
    // For a 10-byte plain this allocates 1 + 24 + 10 + 16 = 51 bytes; resize then trims to what
    // encrypt reported.
    std::vector<std::uint8_t> blob(1 + kNonceBytes + plain.size() + kTagBytes);
    blob[0] = kBlobVersion;
    std::uint8_t* nonce = blob.data() + 1;
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long written = 0;
    // Ciphertext and tag go right after the nonce, and the single version byte is the associated
    // data.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &written, plain.data(), plain.size(),
                                                   blob.data(), 1, nullptr, nonce, key.bytes.data()) != 0)
        return Error("crypto_aead_xchacha20poly1305_ietf_encrypt failed");
    blob.resize(1 + kNonceBytes + written);
    return blob;
}

Result<std::vector<std::uint8_t>> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
    // The shortest valid blob is 41 bytes, made from an empty plain.
    if (blob.size() < 1 + kNonceBytes + kTagBytes)
        return Error("the protected data is too short (" + std::to_string(blob.size()) + " bytes)");
    if (blob[0] != kBlobVersion)
        return Error("unknown version " + std::to_string(blob[0]) + " of the protected data");
    Key key;
    if (auto st = load_key(false, key); !st) return std::move(st).error();
    const std::uint8_t* nonce = blob.data() + 1;
    const std::uint8_t* sealed = nonce + kNonceBytes;
    std::size_t sealed_size = blob.size() - 1 - kNonceBytes;
    // The size check above keeps sealed_size at or above kTagBytes, so this cannot underflow.
    std::vector<std::uint8_t> plain(sealed_size - kTagBytes);
    unsigned long long plain_size = 0;
    // A wrong key and damaged bytes fail alike, so the error cannot tell them apart.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, sealed, sealed_size, blob.data(),
                                                   1, nonce, key.bytes.data()) != 0)
        return Error("the protected data does not authenticate under this user's key (made by another user or damaged)");
    plain.resize(plain_size);
    return plain;
}

} // namespace zerny::platform
