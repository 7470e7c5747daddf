// Byte streams under the relay protocol: plain TCP, or TLS (GnuTLS) for https relays.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "common/error.h"
#include "platform/p2p/relay/relay_protocol.h"

namespace zerny::p2p::relay {

// Shutting down the send side: what a closing relay does after its close frame, so the frame
// arrives before the end instead of being lost to a reset.
class SocketByteStream : public ByteStream {
public:
    virtual void shutdown_send() = 0;
};

std::shared_ptr<SocketByteStream> make_plain_stream(asio::ip::tcp::socket socket);

// Client side of TLS: verifies the relay's certificate chain against the system's trusted
// authorities (and `extra_ca_file`, a PEM file, when not empty) and its name against `host`.
asio::awaitable<Result<std::shared_ptr<SocketByteStream>>> start_tls_client(
    asio::ip::tcp::socket socket, std::string host, std::string extra_ca_file);

// The relay server's certificate and key.
class TlsServerCredentials {
public:
    static Result<std::shared_ptr<TlsServerCredentials>> load(const std::string& cert_file,
                                                              const std::string& key_file);
    ~TlsServerCredentials();
    void* native() const { return cred_; }
    TlsServerCredentials(const TlsServerCredentials&) = delete;
    TlsServerCredentials& operator=(const TlsServerCredentials&) = delete;

private:
    TlsServerCredentials() = default;
    void* cred_ = nullptr;
};

asio::awaitable<Result<std::shared_ptr<SocketByteStream>>> start_tls_server(
    asio::ip::tcp::socket socket, std::shared_ptr<TlsServerCredentials> credentials);

}  // namespace zerny::p2p::relay
