/*
 * Loads or creates the host's node key file and derives what the host hands out from it. read_key
 * refuses a key file that is not a regular file, belongs to another user or carries any group or
 * other permission bit, and wipes the buffers that held the hex text. The credential is a keyed
 * hash of the seed, so a key gives the same credential on every run. The pairing code, invitation
 * link and beacon line are assembled from that key, the relays and the credential.
 */
#include "host_identity.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace zerny::host_sim {

namespace {

// Like ssh with a private key, a key file that others may read (or that another user owns) is
// refused: whoever can read it can be this host.
Result<p2p::SecretKey> read_key(const std::filesystem::path& path) {
    // O_NONBLOCK keeps open from waiting when the path is a FIFO, which the regular-file check
    // below then refuses.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return Error("cannot read " + path.string() + ": " + system_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error(path.string() + " is not a regular file");
    if (st.st_uid != ::geteuid())
        return Error(path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    // 077 covers every group and other bit: a file at 0644 leaves 044 here and is refused, printed
    // as "0644".
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Error("permissions " + std::string(mode) + " for " + path.string() +
                     " are too open: others may read the node key (chmod 600 it)");
    }
    char buffer[256];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // The file is closed before parsing; only what this one read returned is used.
    fd.reset();
    if (n < 0) return Error("cannot read " + path.string());
    std::string text(buffer, static_cast<std::size_t>(n));
    sodium_memzero(buffer, sizeof buffer);
    // Only the first line counts, so the line feed the writer appends is dropped before parsing.
    if (auto eol = text.find('\n'); eol != std::string::npos) text.resize(eol);
    auto seed = node_key_from_hex(text);
    sodium_memzero(text.data(), text.size());
    if (!seed) return Error(path.string() + " does not hold a node key (64 hex digits)");
    return *p2p::SecretKey::from_seed(*seed);
}

}  // namespace

Result<p2p::SecretKey> load_or_create_key(const std::filesystem::path& path) {
    std::error_code ec;
    // When exists fails with an error, ec is set and the call falls through to creating the file.
    if (std::filesystem::exists(path, ec)) return read_key(path);
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return Error("cannot create " + path.parent_path().string() + ": " + system_error_text(ec));
    }
    auto key = p2p::SecretKey::generate();
    auto text = node_key_hex(key.seed()) + "\n";
    // Created with its final mode and only if absent, so a secret never sits readable by others and
    // two first runs cannot both write.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        // Another run created the file between the exists check and this open, so its key is the
        // one to use.
        if (errno == EEXIST) return read_key(path);
        return Error("cannot create " + path.string() + ": " + system_error_text(errno));
    }
    bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // fsync runs even after a short write; ok only stays true when both succeed.
    ok = (::fsync(fd.get()) == 0) && ok;
    fd.reset();
    sodium_memzero(text.data(), text.size());
    if (!ok) {
        // A partly written file is removed so the next run creates a fresh key.
        std::filesystem::remove(path, ec);
        return Error("cannot write " + path.string());
    }
    return key;
}

// crypto_generichash is BLAKE2b keyed with the seed over a fixed context string; 24 bytes give
// exactly 32 base64url characters.
std::string derived_credential(const p2p::SecretKey& key) {
    static constexpr std::string_view context = "zerny host-sim credential";
    std::array<std::uint8_t, 24> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const std::uint8_t*>(context.data()),
                       context.size(), key.seed().data(), key.seed().size());
    return base64url(out);
}


std::string make_pairing_code(const p2p::NodeId& id, const std::vector<std::string>& relays,
                              std::string_view credential) {
    // ordered_json keeps the keys in n, r, t order, so the same inputs always give the same code.
    nlohmann::ordered_json payload;
    payload["n"] = node_key_hex(id);
    payload["r"] = relays;
    payload["t"] = std::string(credential);
    // Compact output; invalid UTF-8 in the inputs is replaced instead of throwing.
    auto json = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return "ZR1." + base64url(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

std::string make_invitation_link(std::string_view pairing_code, std::string_view name) {
    auto encode = [](std::string_view s) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : s) {
            // Letters, digits and "-_.~" pass as they are; every other byte becomes "%" and two
            // uppercase hex digits, so a space becomes "%20".
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string link = "zerny-viewer://connect?c=" + encode(pairing_code);
    if (!name.empty()) link += "&n=" + encode(name);
    return link;
}

std::string beacon_text(const p2p::NodeId& id, std::uint16_t port) {
    return "ZR1-LAN1 " + node_key_hex(id) + " " + std::to_string(port) + "\n";
}

}  // namespace zerny::host_sim
