// TLS 1.3 for QUIC with GnuTLS: the node's key as a raw public key (and as a self-signed X.509
// certificate for peers without raw keys), key pinning, and mandatory ALPN on both sides.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/p2p/endpoint.h"

namespace zerny::p2p::detail {

// The node's certificate credentials, shared by all its connections.
class TlsCredentials {
public:
    static Result<std::shared_ptr<TlsCredentials>> create(const SecretKey& key);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;
    gnutls_certificate_credentials_t native() const { return cred_; }

private:
    TlsCredentials() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
};

// What one handshake checks and learns about the peer. `ref` must stay the first member: the
// GnuTLS session pointer is the address of this object, and ngtcp2's crypto helpers read it as
// an ngtcp2_crypto_conn_ref.
struct TlsLink {
    ngtcp2_crypto_conn_ref ref{};
    bool is_server = false;
    std::optional<NodeId> expected_peer;      // dialler: the key it dialled
    std::string offered_alpn;                 // dialler: the protocol it asks for
    std::vector<std::string> accepted_alpns;  // listener: protocols it serves
    std::optional<NodeId> peer;               // the key the peer proved
    std::string alpn;                         // the protocol agreed on
    std::string failure;                      // why this side refused the handshake, if it did
};

// A configured session for one connection; `link` must outlive it.
Result<gnutls_session_t> make_client_session(const TlsCredentials& creds, TlsLink& link);
Result<gnutls_session_t> make_server_session(const TlsCredentials& creds, TlsLink& link);

}  // namespace zerny::p2p::detail
