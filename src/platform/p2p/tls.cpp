/*
 * Builds one GnuTLS credential set from the node's Ed25519 secret key and configures
 * per-connection QUIC sessions on top of it. The same key is installed twice, once as a raw public
 * key and once inside a self-signed X.509 certificate, and verify_peer is attached to the
 * credentials so every session using them runs it. make_client_session and make_server_session set
 * the priority string, ngtcp2's QUIC hooks, the credentials, mandatory ALPN and a TlsLink as the
 * session pointer. During the handshake the callbacks find that TlsLink again and record the
 * agreed protocol and the proven peer key, or a failure text before returning an error that aborts
 * the handshake.
 */
#include "platform/p2p/tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>

namespace zerny::p2p::detail {

namespace {

// TLS 1.3 only, QUIC's cipher suites, and raw public keys preferred over X.509 for both sides.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:+CTYPE-CLI-X509:+CTYPE-SRV-X509";

Error gnutls_error(const char* call, int rv) {
    return Error(std::string(call) + " failed: " + gnutls_strerror(rv));
}

// Wraps the caller's bytes without copying, so the buffer must stay alive while the datum is in
// use; the const_cast only satisfies gnutls_datum_t's non-const pointer.
gnutls_datum_t datum(const std::uint8_t* p, std::size_t n) {
    return gnutls_datum_t{const_cast<unsigned char*>(p), static_cast<unsigned>(n)};
}

// Ed25519 has no y coordinate, so only x (the public key) and k (the 32-byte seed) are passed. The
// caller owns the returned handle and must deinit it or hand it to the credentials.
Result<gnutls_privkey_t> import_private_key(const SecretKey& key) {
    NodeId pub = key.public_key();
    gnutls_privkey_t priv = nullptr;
    if (int rv = gnutls_privkey_init(&priv); rv < 0) return gnutls_error("gnutls_privkey_init", rv);
    auto x = datum(pub.data(), pub.size());
    auto k = datum(key.seed().data(), key.seed().size());
    if (int rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv < 0) {
        gnutls_privkey_deinit(priv);
        return gnutls_error("gnutls_privkey_import_ecc_raw", rv);
    }
    return priv;
}

// Derives a separate public key handle from the private key; the caller owns it.
Result<gnutls_pubkey_t> public_key_of(gnutls_privkey_t priv) {
    gnutls_pubkey_t pub = nullptr;
    if (int rv = gnutls_pubkey_init(&pub); rv < 0) return gnutls_error("gnutls_pubkey_init", rv);
    if (int rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0); rv < 0) {
        gnutls_pubkey_deinit(pub);
        return gnutls_error("gnutls_pubkey_import_privkey", rv);
    }
    return pub;
}

// A self-signed certificate over the node's key, for peers that only speak X.509. Nobody checks
// its names or dates: the peer pins the key inside it.
Result<gnutls_x509_crt_t> self_signed_certificate(gnutls_privkey_t priv, gnutls_pubkey_t pub,
                                                  const NodeId& id) {
    gnutls_x509_crt_t crt = nullptr;
    if (int rv = gnutls_x509_crt_init(&crt); rv < 0) return gnutls_error("gnutls_x509_crt_init", rv);
    // Every failure after crt_init goes through here, so the half-built certificate is always
    // freed.
    auto fail = [&](const char* call, int rv) -> Result<gnutls_x509_crt_t> {
        gnutls_x509_crt_deinit(crt);
        return gnutls_error(call, rv);
    };
    std::string cn = node_key_hex(id);
    std::uint8_t serial[16];
    randombytes_buf(serial, sizeof serial);
    // Clearing the top bit keeps the DER-encoded serial a positive integer, as X.509 requires.
    serial[0] &= 0x7f;
    std::time_t now = std::time(nullptr);
    if (int rv = gnutls_x509_crt_set_version(crt, 3); rv < 0) return fail("gnutls_x509_crt_set_version", rv);
    if (int rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial); rv < 0)
        return fail("gnutls_x509_crt_set_serial", rv);
    // Validity runs from one day before now to 3650 days after; 10LL keeps the product in 64-bit
    // arithmetic.
    if (int rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600); rv < 0)
        return fail("gnutls_x509_crt_set_activation_time", rv);
    if (int rv = gnutls_x509_crt_set_expiration_time(crt, now + 10LL * 365 * 24 * 3600); rv < 0)
        return fail("gnutls_x509_crt_set_expiration_time", rv);
    if (int rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                               static_cast<unsigned>(cn.size()));
        rv < 0)
        return fail("gnutls_x509_crt_set_dn_by_oid", rv);
    if (int rv = gnutls_x509_crt_set_pubkey(crt, pub); rv < 0) return fail("gnutls_x509_crt_set_pubkey", rv);
    // Passing crt as both subject and issuer is what makes the certificate self-signed.
    if (int rv = gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_SHA512, 0); rv < 0)
        return fail("gnutls_x509_crt_privkey_sign", rv);
    return crt;
}

// The Ed25519 key inside the peer's raw public key or certificate.
std::optional<NodeId> peer_key(gnutls_session_t session, std::string& failure) {
    unsigned count = 0;
    // Only the first entry, the peer's own key or leaf certificate, is examined.
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (!certs || count == 0) {
        failure = "the peer presented no key";
        return std::nullopt;
    }
    gnutls_pubkey_t pub = nullptr;
    if (gnutls_pubkey_init(&pub) < 0) {
        failure = "gnutls_pubkey_init failed";
        return std::nullopt;
    }
    // Any certificate type other than raw key or X.509 keeps this error and ends up as "cannot be
    // read".
    int rv = GNUTLS_E_UNSUPPORTED_CERTIFICATE_TYPE;
    switch (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS)) {
    case GNUTLS_CRT_RAWPK: rv = gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER); break;
    case GNUTLS_CRT_X509: rv = gnutls_pubkey_import_x509_raw(pub, &certs[0], GNUTLS_X509_FMT_DER, 0); break;
    default: break;
    }
    std::optional<NodeId> out;
    if (rv < 0) {
        failure = std::string("the peer's key cannot be read: ") + gnutls_strerror(rv);
    } else if (gnutls_pubkey_get_pk_algorithm(pub, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
        failure = "the peer's key is not an Ed25519 key";
    } else {
        gnutls_ecc_curve_t curve{};
        gnutls_datum_t x{};
        // The 32-byte size check guards the fixed-length copy into NodeId below.
        if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0) < 0 || x.size != 32) {
            failure = "the peer's Ed25519 key cannot be exported";
        } else {
            NodeId id{};
            std::copy(x.data, x.data + 32, id.begin());
            out = id;
        }
        gnutls_free(x.data);
    }
    gnutls_pubkey_deinit(pub);
    return out;
}

// Valid only because make_session stored the TlsLink's address as the session pointer.
TlsLink& link_of(gnutls_session_t session) {
    return *static_cast<TlsLink*>(gnutls_session_get_ptr(session));
}

// Returns an empty string when no protocol was negotiated.
std::string selected_alpn(gnutls_session_t session) {
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(session, &p) != 0) return {};
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

// Runs on both sides once the peer's Certificate arrived (for the dialler: after
// EncryptedExtensions, so the agreed protocol is known by then).
int verify_peer(gnutls_session_t session) {
    // Only the dialler checks ALPN here; the listener already did so in check_client_hello. A -1
    // return makes GnuTLS abort the handshake, with link.failure holding the reason.
    TlsLink& link = link_of(session);
    if (!link.is_server) {
        std::string alpn = selected_alpn(session);
        if (alpn != link.offered_alpn) {
            link.failure = alpn.empty() ? "the peer agreed to no application protocol"
                                        : "the peer chose application protocol \"" + alpn + "\"";
            return -1;
        }
        link.alpn = alpn;
    }
    auto key = peer_key(session, link.failure);
    if (!key) return -1;
    // Without expected_peer, as on the listener side, any Ed25519 key is accepted and recorded.
    // The comparison uses sodium_memcmp, which runs in constant time.
    if (link.expected_peer && sodium_memcmp(key->data(), link.expected_peer->data(), 32) != 0) {
        link.failure = "the peer proved key " + abbreviate_id(node_key_hex(*key)) +
                       " instead of the dialled " + abbreviate_id(node_key_hex(*link.expected_peer));
        return -1;
    }
    link.peer = key;
    return 0;
}

// GnuTLS accepts a ClientHello without ALPN even in mandatory mode, so the listener checks here.
int check_client_hello(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    // At this point the selected protocol is empty if the dialler offered none, and otherwise must
    // be one of accepted_alpns. Returning GNUTLS_E_NO_APPLICATION_PROTOCOL ends the handshake.
    TlsLink& link = link_of(session);
    std::string alpn = selected_alpn(session);
    if (alpn.empty() ||
        std::find(link.accepted_alpns.begin(), link.accepted_alpns.end(), alpn) == link.accepted_alpns.end()) {
        link.failure = "the dialler offered no application protocol this node serves";
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }
    link.alpn = alpn;
    return 0;
}

Result<gnutls_session_t> make_session(const TlsCredentials& creds, TlsLink& link, unsigned flags) {
    gnutls_session_t s = nullptr;
    // GNUTLS_ENABLE_RAWPK is needed for the RAWPK certificate types in kPriority to take effect.
    // QUIC never sends EndOfEarlyData, hence GNUTLS_NO_END_OF_EARLY_DATA.
    if (int rv = gnutls_init(&s, flags | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0)
        return gnutls_error("gnutls_init", rv);
    // Frees the session on every later failure, so the caller never receives a half-configured
    // one.
    auto fail = [&](Error e) -> Result<gnutls_session_t> {
        gnutls_deinit(s);
        return e;
    };
    if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv < 0)
        return fail(gnutls_error("gnutls_priority_set_direct", rv));
    if (link.is_server) {
        if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0)
            return fail(Error("ngtcp2_crypto_gnutls_configure_server_session failed"));
    } else if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
        return fail(Error("ngtcp2_crypto_gnutls_configure_client_session failed"));
    }
    if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds.native()); rv < 0)
        return fail(gnutls_error("gnutls_credentials_set", rv));
    // Set last, once nothing can fail any more; the link must outlive the session.
    gnutls_session_set_ptr(s, &link);
    return s;
}

}  // namespace

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::create(const SecretKey& key) {
    std::shared_ptr<TlsCredentials> out(new TlsCredentials());
    // If anything below fails, out is dropped and its destructor frees cred_ along with whatever
    // set_key had already taken.
    if (int rv = gnutls_certificate_allocate_credentials(&out->cred_); rv < 0)
        return gnutls_error("gnutls_certificate_allocate_credentials", rv);
    // Set on the credentials rather than on each session, so every session sharing them verifies
    // peers the same way.
    gnutls_certificate_set_verify_function(out->cred_, verify_peer);

    // The credentials take ownership of each key and certificate given to set_key, so each type
    // gets its own copy of the private key.
    auto raw_priv = import_private_key(key);
    if (!raw_priv) return std::move(raw_priv).error();
    auto pub = public_key_of(*raw_priv);
    if (!pub) {
        gnutls_privkey_deinit(*raw_priv);
        return std::move(pub).error();
    }
    gnutls_pcert_st raw_cert{};
    if (int rv = gnutls_pcert_import_rawpk(&raw_cert, *pub, 0); rv < 0) {
        gnutls_privkey_deinit(*raw_priv);
        return gnutls_error("gnutls_pcert_import_rawpk", rv);  // the pubkey went with the pcert
    }
    // Once this succeeds, the credentials own raw_cert and raw_priv, and neither is freed here
    // again.
    if (int rv = gnutls_certificate_set_key(out->cred_, nullptr, 0, &raw_cert, 1, *raw_priv); rv < 0) {
        gnutls_pcert_deinit(&raw_cert);
        gnutls_privkey_deinit(*raw_priv);
        return gnutls_error("gnutls_certificate_set_key", rv);
    }

    auto x509_priv = import_private_key(key);
    if (!x509_priv) return std::move(x509_priv).error();
    auto x509_pub = public_key_of(*x509_priv);
    if (!x509_pub) {
        gnutls_privkey_deinit(*x509_priv);
        return std::move(x509_pub).error();
    }
    auto crt = self_signed_certificate(*x509_priv, *x509_pub, key.public_key());
    // The public key handle is no longer needed once it is inside the signed certificate.
    gnutls_pubkey_deinit(*x509_pub);
    if (!crt) {
        gnutls_privkey_deinit(*x509_priv);
        return std::move(crt).error();
    }
    gnutls_pcert_st x509_cert{};
    int rv = gnutls_pcert_import_x509(&x509_cert, *crt, 0);
    // The certificate handle is released whether or not the import succeeded; only x509_cert is
    // used from here on.
    gnutls_x509_crt_deinit(*crt);
    if (rv < 0) {
        gnutls_privkey_deinit(*x509_priv);
        return gnutls_error("gnutls_pcert_import_x509", rv);
    }
    // Same ownership rule as the raw key: on success, the certificate and the second private key
    // belong to the credentials.
    if (rv = gnutls_certificate_set_key(out->cred_, nullptr, 0, &x509_cert, 1, *x509_priv); rv < 0) {
        gnutls_pcert_deinit(&x509_cert);
        gnutls_privkey_deinit(*x509_priv);
        return gnutls_error("gnutls_certificate_set_key", rv);
    }
    return out;
}

TlsCredentials::~TlsCredentials() {
    // Freeing the credentials also releases the keys and certificates they took over in create.
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<gnutls_session_t> make_client_session(const TlsCredentials& creds, TlsLink& link) {
    auto s = make_session(creds, link, GNUTLS_CLIENT);
    if (!s) return s;
    gnutls_datum_t alpn = datum(reinterpret_cast<const std::uint8_t*>(link.offered_alpn.data()),
                                link.offered_alpn.size());
    // The dialler offers exactly one protocol; GNUTLS_ALPN_MANDATORY makes the handshake fail if
    // no protocol is agreed.
    if (int rv = gnutls_alpn_set_protocols(*s, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0) {
        gnutls_deinit(*s);
        return gnutls_error("gnutls_alpn_set_protocols", rv);
    }
    return s;
}

Result<gnutls_session_t> make_server_session(const TlsCredentials& creds, TlsLink& link) {
    auto s = make_session(creds, link, GNUTLS_SERVER);
    if (!s) return s;
    std::vector<gnutls_datum_t> alpns;
    for (const auto& p : link.accepted_alpns)
        alpns.push_back(datum(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
    if (int rv = gnutls_alpn_set_protocols(*s, alpns.data(), static_cast<unsigned>(alpns.size()),
                                           GNUTLS_ALPN_MANDATORY);
        rv < 0) {
        gnutls_deinit(*s);
        return gnutls_error("gnutls_alpn_set_protocols", rv);
    }
    // GNUTLS_HOOK_POST runs the check after GnuTLS has processed the ClientHello, once the ALPN
    // selection is known.
    gnutls_handshake_set_hook_function(*s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, check_client_hello);
    // The dialler must prove a key too: the listener learns who it is.
    gnutls_certificate_server_set_request(*s, GNUTLS_CERT_REQUIRE);
    return s;
}

}  // namespace zerny::p2p::detail
