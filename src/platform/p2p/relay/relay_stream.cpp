/*
 * Provides the two byte streams a relay connection runs on. PlainStream reads and writes a TCP
 * socket through Asio. TlsStream drives a GnuTLS session directly on the socket's descriptor in
 * non-blocking mode, turning each "try again" into an Asio readiness wait. start_tls_client and
 * start_tls_server set up a session, hand it to a TlsStream and complete the handshake before
 * returning the stream. Server streams share the certificate and key loaded by
 * TlsServerCredentials::load through a shared_ptr.
 */
#include "platform/p2p/relay/relay_stream.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/asio_tuple.h"
#include "common/system_error.h"

namespace zerny::p2p::relay {

namespace {

class PlainStream final : public SocketByteStream {
public:
    explicit PlainStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {
        // Disables Nagle's algorithm so small frames such as pings go out at once; a failure to
        // set it is ignored.
        std::error_code ec;
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
        // End of stream maps to 0, as ByteStream::read_some promises.
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return Error(system_error_text(ec));
        co_return n;
    }
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> data) override {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), use_tuple);
        if (ec) co_return Error(system_error_text(ec));
        co_return Ok{};
    }
    // A half-close: the peer sees the end of our data while reads still work.
    void shutdown_send() override {
        std::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    void close() override {
        std::error_code ec;
        socket_.close(ec);
    }

private:
    asio::ip::tcp::socket socket_;
};

std::string tls_error(std::string_view call, int rc) {
    return std::string(call) + " failed: " + gnutls_strerror(rc);
}

// TLS over the socket's descriptor in non-blocking mode; GnuTLS's "try again" turns into an Asio
// wait for the direction it names. Reader and writer may wait at the same time (GnuTLS allows one
// of each), always on the same executor.
class TlsStream final : public SocketByteStream {
public:
    TlsStream(asio::ip::tcp::socket s, gnutls_session_t session, gnutls_certificate_credentials_t own_cred,
              std::shared_ptr<TlsServerCredentials> server_cred)
        : socket_(std::move(s)), session_(session), own_cred_(own_cred), server_cred_(std::move(server_cred)) {}
    // Only client streams own their credentials. Server credentials are held by server_cred_, a
    // member destroyed after this body has released the session.
    ~TlsStream() override {
        gnutls_deinit(session_);
        if (own_cred_) gnutls_certificate_free_credentials(own_cred_);
    }

    asio::awaitable<Status> handshake() {
        for (;;) {
            int rc = gnutls_handshake(session_);
            if (rc == GNUTLS_E_SUCCESS) co_return Ok{};
            // The socket is not ready: wait in the direction GnuTLS last tried, then call again.
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
                auto st = co_await wait_direction();
                if (!st) co_return st;
                continue;
            }
            // Non-fatal GnuTLS errors retry the handshake.
            if (gnutls_error_is_fatal(rc) == 0) continue;
            if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
                // Turns the verification bits into GnuTLS's readable text, keeping the fixed text
                // if printing fails; the printed buffer is freed with gnutls_free.
                unsigned status = gnutls_session_get_verify_cert_status(session_);
                gnutls_datum_t out{};
                std::string text = "certificate not trusted";
                if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
                    text = std::string(reinterpret_cast<const char*>(out.data), out.size);
                    gnutls_free(out.data);
                }
                co_return Error("TLS handshake failed: " + text);
            }
            co_return Error(tls_error("TLS handshake", rc));
        }
    }

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        for (;;) {
            auto rc = gnutls_record_recv(session_, buf.data(), buf.size());
            // A return of 0 is the peer's orderly TLS close and passes through as end of stream.
            if (rc >= 0) co_return static_cast<std::size_t>(rc);
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
                auto st = co_await wait_direction();
                if (!st) co_return std::move(st).error();
                continue;
            }
            // The peer ended TCP without a TLS close; this is treated as a plain end rather than
            // an error.
            if (rc == GNUTLS_E_PREMATURE_TERMINATION) co_return std::size_t{0};
            if (gnutls_error_is_fatal(static_cast<int>(rc)) == 0) continue;
            co_return Error(tls_error("gnutls_record_recv", static_cast<int>(rc)));
        }
    }

    asio::awaitable<Status> write_all(std::span<const std::uint8_t> data) override {
        while (!data.empty()) {
            auto rc = gnutls_record_send(session_, data.data(), data.size());
            if (rc > 0) {
                // Partial sends move the span forward until every byte is taken.
                data = data.subspan(static_cast<std::size_t>(rc));
                continue;
            }
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
                // GnuTLS wants the same call again once the socket can take more.
                auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_tuple);
                if (ec) co_return Error(system_error_text(ec));
                continue;
            }
            co_return Error(tls_error("gnutls_record_send", static_cast<int>(rc)));
        }
        co_return Ok{};
    }

    void shutdown_send() override {
        gnutls_bye(session_, GNUTLS_SHUT_WR);  // best effort: non-blocking, may not go out
        std::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    void close() override {
        std::error_code ec;
        socket_.close(ec);
    }

private:
    asio::awaitable<Status> wait_direction() {
        // gnutls_record_get_direction gives 1 when the interrupted call was writing.
        auto dir = gnutls_record_get_direction(session_) == 1 ? asio::socket_base::wait_write
                                                              : asio::socket_base::wait_read;
        auto [ec] = co_await socket_.async_wait(dir, use_tuple);
        if (ec) co_return Error(system_error_text(ec));
        co_return Ok{};
    }

    asio::ip::tcp::socket socket_;
    gnutls_session_t session_;
    gnutls_certificate_credentials_t own_cred_;
    std::shared_ptr<TlsServerCredentials> server_cred_;
};

bool is_ip_literal(const std::string& host) {
    std::error_code ec;
    // Any parseable IPv4 or IPv6 text counts as a literal.
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

std::shared_ptr<SocketByteStream> make_plain_stream(asio::ip::tcp::socket socket) {
    return std::make_shared<PlainStream>(std::move(socket));
}

asio::awaitable<Result<std::shared_ptr<SocketByteStream>>> start_tls_client(
    asio::ip::tcp::socket socket, std::string host, std::string extra_ca_file) {
    gnutls_certificate_credentials_t cred = nullptr;
    int rc = gnutls_certificate_allocate_credentials(&cred);
    if (rc < 0) co_return Error(tls_error("gnutls_certificate_allocate_credentials", rc));
    gnutls_certificate_set_x509_system_trust(cred);  // none found is fine when a CA file is given
    if (!extra_ca_file.empty()) {
        rc = gnutls_certificate_set_x509_trust_file(cred, extra_ca_file.c_str(), GNUTLS_X509_FMT_PEM);
        if (rc < 0) {
            gnutls_certificate_free_credentials(cred);
            co_return Error(tls_error("gnutls_certificate_set_x509_trust_file", rc));
        }
    }
    gnutls_session_t session = nullptr;
    rc = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
    if (rc < 0) {
        gnutls_certificate_free_credentials(cred);
        co_return Error(tls_error("gnutls_init", rc));
    }
    // IP literals get no server name indication; TLS server names are DNS names only.
    if (!is_ip_literal(host)) gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    // The handshake then checks the certificate against host, failing with
    // GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR.
    gnutls_session_set_verify_cert(session, host.c_str(), 0);
    std::error_code ec;
    // Non-blocking, so GnuTLS's own reads and writes on the descriptor return "try again" instead
    // of stalling the executor's thread.
    socket.non_blocking(true, ec);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    gnutls_transport_set_int(session, socket.native_handle());
    // From here the stream owns session and credentials; a failed handshake frees both once the
    // stream is dropped.
    auto stream = std::make_shared<TlsStream>(std::move(socket), session, cred, nullptr);
    auto st = co_await stream->handshake();
    if (!st) co_return std::move(st).error();
    co_return std::shared_ptr<SocketByteStream>(stream);
}

Result<std::shared_ptr<TlsServerCredentials>> TlsServerCredentials::load(const std::string& cert_file,
                                                                           const std::string& key_file) {
    gnutls_certificate_credentials_t cred = nullptr;
    int rc = gnutls_certificate_allocate_credentials(&cred);
    if (rc < 0) return Error(tls_error("gnutls_certificate_allocate_credentials", rc));
    rc = gnutls_certificate_set_x509_key_file(cred, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rc < 0) {
        gnutls_certificate_free_credentials(cred);
        return Error(tls_error("gnutls_certificate_set_x509_key_file", rc));
    }
    // The credentials pass to the object, whose destructor frees them.
    std::shared_ptr<TlsServerCredentials> out(new TlsServerCredentials());
    out->cred_ = cred;
    return out;
}

TlsServerCredentials::~TlsServerCredentials() {
    if (cred_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

asio::awaitable<Result<std::shared_ptr<SocketByteStream>>> start_tls_server(
    asio::ip::tcp::socket socket, std::shared_ptr<TlsServerCredentials> credentials) {
    gnutls_session_t session = nullptr;
    int rc = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NONBLOCK);
    if (rc < 0) co_return Error(tls_error("gnutls_init", rc));
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->native());
    // No client certificate is requested.
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
    std::error_code ec;
    socket.non_blocking(true, ec);
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    gnutls_transport_set_int(session, socket.native_handle());
    // The stream keeps the shared credentials alive as long as its session uses them.
    auto stream = std::make_shared<TlsStream>(std::move(socket), session, nullptr, credentials);
    auto st = co_await stream->handshake();
    if (!st) co_return std::move(st).error();
    co_return std::shared_ptr<SocketByteStream>(stream);
}

}  // namespace zerny::p2p::relay
